/*
 * Turns rows into records and records into rows, with column positions that must match the column
 * lists and parameter numbers that must match each INSERT. The writers pick their SQL through
 * InsertSql and run it through insert_row, which reports whether a row was added. Columns are
 * counted from 0 when read and parameters from 1 when bound, so a change to a table's columns has
 * to be made on both sides.
 */
#include "row_codecs.h"

#include "store/store_errors.h"
#include "store/stored_values.h"

namespace server::sqlite {

namespace {

// An absent text is bound as an empty optional integer, which stores NULL; a text that is present
// but empty is still bound as text.
void bind_optional_text(Statement& statement, int index, const std::optional<std::string>& text) {
  if (text) {
    statement.bind(index, std::string_view(*text));
  } else {
    statement.bind(index, std::optional<std::int64_t>());
  }
}

// An INSERT's text for each conflict policy, made once.
class InsertSql {
 public:
  // The skip clause names only the id, so a row breaking some other constraint still fails under
  // either policy.
  explicit InsertSql(std::string insert)
      : fail_(insert), skip_(std::move(insert) + " ON CONFLICT (id) DO NOTHING") {}
  // The view points into this object and is good only while it lives; the writers keep theirs
  // static.
  std::string_view operator()(OnConflict on_conflict) const {
    return on_conflict == OnConflict::skip ? skip_ : fail_;
  }

 private:
  // Must stay declared before skip_: members are initialized in declaration order, and skip_ moves
  // from the string that fail_ copies.
  std::string fail_;
  std::string skip_;
};

// Runs the INSERT `sql` of one row, its values bound by `bind`; whether
// the row was written.
template <class Bind>
Result<bool> insert_row(Database& db, std::string_view sql, Bind bind) {
  auto inserted = run(db, sql, bind);
  if (!inserted) return fail(inserted.error());
  // An insert skipped by DO NOTHING succeeds but changes no row, so the count is 0 and the result
  // false.
  return db.changes() > 0;
}

}  // namespace

std::string select_sql(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + std::string(rest);
}

Result<bool> has_tombstone(Database& db, std::string_view id) {
  auto lease = db.cached("SELECT 1 FROM tombstones WHERE id = ?1");
  if (!lease) return fail(lease.error());
  auto& query = **lease;
  query.bind(1, id);
  return query.step();
}

// The ID comes from the caller because kNoteColumns does not select it. The content type is
// checked first, so an unknown stored value fails before `note` is touched. The count returned is
// column 6, taken from note_views when that has a row for the note and from the note's own
// view_count otherwise.
Result<std::int64_t> read_note_fields(const Statement& row, std::string_view id, NoteRecord& note) {
  const auto content_type = models::from_string(row.text(3));
  if (!content_type) return fail(stored_type_error(row.text(3)));
  note.id = std::string(id);
  note.salt = row.text(1);
  note.nonce = row.text(2);
  note.content_type = *content_type;
  note.created_at = row.integer(4);
  note.expires_at = row.optional_integer(5);
  note.max_views = narrow(row.optional_integer(7));
  return row.integer(6);
}

// Column 0 is the rowid by which the content is fetched. If that fetch fails, `note` already holds
// its other fields, so its value is not to be used after an error.
Result<std::int64_t> read_note_row(Database& db, const Statement& row, std::string_view id,
                                   NoteRecord& note) {
  auto count = read_note_fields(row, id, note);
  if (!count) return count;
  auto content = db.read_text("notes", "encrypted_content", row.integer(0));
  if (!content) return fail(content.error());
  note.encrypted_content = std::move(*content);
  return count;
}

ReportRecord read_report_row(const Statement& row) {
  return {.id = row.text(0),
          .note_ids = {},
          .reason = row.text(1),
          .description = row.optional_text(2),
          .reporter_email = row.optional_text(3),
          .created_at = row.integer(4)};
}

// Appends to note_ids without clearing it, so the list must be empty at the start, as
// read_report_row leaves it; a second call would list each ID twice.
Result<void> read_report_notes(Database& db, ReportRecord& report) {
  auto lease = db.cached("SELECT note_id FROM report_notes WHERE report_id = ?1 ORDER BY position");
  if (!lease) return fail(lease.error());
  (**lease).bind(1, report.id);
  return (**lease).for_each_row(
      [&](const Statement& row) { report.note_ids.push_back(row.text(0)); });
}

ContactRecord read_contact_row(const Statement& row) {
  return {.id = row.text(0),
          .name = row.text(1),
          .email = row.text(2),
          .subject = row.text(3),
          .message = row.text(4),
          .created_at = row.integer(5)};
}

// The count is written to the note's own view_count column, which readers use only while
// note_views has no row for that ID.
Result<bool> write_note_row(Database& db, const NoteRecord& note, const TokenHash& token_hash,
                            std::int64_t view_count, OnConflict on_conflict) {
  static const InsertSql kInsert(
      "INSERT INTO notes (id, encrypted_content, salt, nonce, content_type, created_at, "
      "expires_at, view_count, max_views, deletion_token_hash) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  return insert_row(db, kInsert(on_conflict), [&](Statement& insert) {
    insert.bind(1, note.id)
        .bind(2, note.encrypted_content)
        .bind(3, note.salt)
        .bind(4, note.nonce)
        .bind(5, models::to_string(note.content_type))
        .bind(6, note.created_at)
        .bind(7, note.expires_at)
        .bind(8, view_count)
        .bind(9, widen(note.max_views))
        .bind_blob(10, token_hash);
  });
}

Result<bool> write_tombstone_row(Database& db, const TombstoneRecord& tombstone,
                                 OnConflict on_conflict) {
  static const InsertSql kInsert(
      "INSERT INTO tombstones (id, gone_at, takedown_reason) VALUES (?1, ?2, ?3)");
  return insert_row(db, kInsert(on_conflict), [&](Statement& insert) {
    insert.bind(1, tombstone.id).bind(2, tombstone.gone_at);
    // An absent reason must be stored as NULL, since purge forgets only tombstones whose
    // takedown_reason IS NULL.
    bind_optional_text(insert, 3, tombstone.takedown_reason);
  });
}

// An empty resolved_at leaves the report in the open queue. The links are written after the report
// row, so if one fails the row is already there, and the caller's transaction has to be undone to
// avoid a report with part of its notes.
Result<bool> write_report_row(Database& db, const ReportRecord& report,
                              std::optional<std::int64_t> resolved_at, OnConflict on_conflict) {
  static const InsertSql kInsert(
      "INSERT INTO reports (id, reason, description, reporter_email, created_at, resolved_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto inserted = insert_row(db, kInsert(on_conflict), [&](Statement& insert) {
    insert.bind(1, report.id)
        .bind(2, report.reason)
        .bind(5, report.created_at)
        .bind(6, resolved_at);
    bind_optional_text(insert, 3, report.description);
    bind_optional_text(insert, 4, report.reporter_email);
  });
  // A skipped report returns here too; going on would add this record's links to the report
  // already stored under that ID.
  if (!inserted || !*inserted) return inserted;
  // Positions start at 0 and keep the record's order: for note_ids {a, b}, a gets 0 and b gets 1,
  // and read_report_notes sorts by them.
  for (std::size_t position = 0; position < report.note_ids.size(); ++position) {
    auto linked =
        run(db, "INSERT INTO report_notes (report_id, position, note_id) VALUES (?1, ?2, ?3)",
            [&](Statement& link) {
              link.bind(1, report.id)
                  .bind(2, static_cast<std::int64_t>(position))
                  .bind(3, report.note_ids[position]);
            });
    if (!linked) return fail(linked.error());
  }
  return true;
}

Result<bool> write_contact_row(Database& db, const ContactRecord& contact, OnConflict on_conflict) {
  static const InsertSql kInsert(
      "INSERT INTO contact_messages (id, name, email, subject, message, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  // Parameter numbers run one ahead of the columns in read_contact_row: id is ?1 here and column 0
  // there, created_at ?6 and column 5.
  return insert_row(db, kInsert(on_conflict), [&](Statement& insert) {
    insert.bind(1, contact.id)
        .bind(2, contact.name)
        .bind(3, contact.email)
        .bind(4, contact.subject)
        .bind(5, contact.message)
        .bind(6, contact.created_at);
  });
}

}  // namespace server::sqlite
