#include "store/postgres_note_store.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/waiting.h"
#include "postgres.h"
#include "store/shared_texts.h"
#include "store/store_errors.h"

namespace server {

namespace {

// Advisory lock keys, fixed for every instance of this program: one for
// migrating the schema, one for purging, and one every running instance
// holds shared (and `admin copy` takes exclusively) for as long as it runs.
constexpr std::int64_t kMigrationLock = 0x71756f7272656c01;
constexpr std::int64_t kPurgeLock = 0x71756f7272656c02;
constexpr std::int64_t kInUseLock = 0x71756f7272656c03;

// How soon the lock of a running instance is tried again when it could not
// be taken (the database out of reach, or an `admin copy` holding it).
constexpr std::chrono::seconds kInUseRetry{1};
// How often the thread holding it looks up from its connection.
constexpr std::chrono::milliseconds kInUsePoll{250};

// Schema changes in order; entry N takes a database from version N to N + 1.
// Released entries are never edited: a change is a new entry.
constexpr std::array<const char*, 1> kMigrations = {
    R"sql(
CREATE TABLE notes (
  id                  TEXT PRIMARY KEY,
  encrypted_content   TEXT NOT NULL,
  salt                TEXT NOT NULL,
  nonce               TEXT NOT NULL,
  content_type        TEXT NOT NULL CHECK (content_type IN ('markdown', 'plaintext')),
  created_at          BIGINT NOT NULL,
  expires_at          BIGINT,
  view_count          BIGINT NOT NULL DEFAULT 0,
  max_views           BIGINT,
  deletion_token_hash BYTEA NOT NULL
);
CREATE INDEX notes_by_expiry ON notes (expires_at) WHERE expires_at IS NOT NULL;

CREATE TABLE tombstones (
  id              TEXT PRIMARY KEY,
  gone_at         BIGINT NOT NULL,
  takedown_reason TEXT
);
CREATE INDEX tombstones_by_time ON tombstones (gone_at) WHERE takedown_reason IS NULL;

CREATE TABLE reports (
  id             TEXT PRIMARY KEY,
  reason         TEXT NOT NULL,
  description    TEXT,
  reporter_email TEXT,
  created_at     BIGINT NOT NULL,
  resolved_at    BIGINT
);
CREATE TABLE report_notes (
  report_id TEXT NOT NULL REFERENCES reports (id) ON DELETE CASCADE,
  position  INTEGER NOT NULL,
  note_id   TEXT NOT NULL,
  PRIMARY KEY (report_id, position)
);

CREATE TABLE contact_messages (
  id         TEXT PRIMARY KEY,
  name       TEXT NOT NULL,
  email      TEXT NOT NULL,
  subject    TEXT NOT NULL,
  message    TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
)sql",
};

Result<void> migrate(pg::Connection& connection) {
  auto transaction = pg::Transaction::begin(connection);
  if (!transaction) return fail(transaction.error());
  // Held to the end of the transaction: a second instance starting now waits
  // here, then finds the schema current.
  if (auto locked =
          connection.exec("SELECT pg_advisory_xact_lock($1)", pg::Params().integer(kMigrationLock));
      !locked) {
    return fail(locked.error());
  }
  if (auto done = connection.run_script(
          "CREATE TABLE IF NOT EXISTS quorrel_schema (version INTEGER NOT NULL)");
      !done) {
    return done;
  }
  auto current = connection.exec("SELECT version FROM quorrel_schema");
  if (!current) return fail(current.error());
  std::int64_t version = 0;
  if (current->size() == 0) {
    if (auto done = connection.exec("INSERT INTO quorrel_schema (version) VALUES (0)"); !done) {
      return fail(done.error());
    }
  } else {
    version = current->integer(0, 0);
  }
  if (version < 0 || version > static_cast<std::int64_t>(kMigrations.size())) {
    return fail("database schema version " + std::to_string(version) +
                " is newer than this program understands (" + std::to_string(kMigrations.size()) +
                ")");
  }
  for (auto next = static_cast<std::size_t>(version); next < kMigrations.size(); ++next) {
    if (auto done = connection.run_script(kMigrations[next]); !done) return done;
  }
  if (auto done = connection.exec("UPDATE quorrel_schema SET version = $1",
                                  pg::Params().integer(std::ssize(kMigrations)));
      !done) {
    return fail(done.error());
  }
  return transaction->commit();
}

std::int32_t saturated(std::int64_t count) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::int32_t> narrow(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return saturated(*value);
}

std::optional<std::int64_t> widen(std::optional<std::int32_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

// Erases note `id` inside the caller's transaction and leaves its tombstone;
// false when no such note was there.
Result<bool> retire_note(pg::Connection& connection, std::string_view id, std::int64_t now,
                         std::string_view only_if = "TRUE") {
  auto erased = connection.exec(
      "WITH erased AS (DELETE FROM notes WHERE id = $1 AND (" + std::string(only_if) +
          ") RETURNING id) "
          "INSERT INTO tombstones (id, gone_at) SELECT id, $2 FROM erased "
          "ON CONFLICT (id) DO UPDATE SET gone_at = EXCLUDED.gone_at",
      pg::Params().text(id).integer(now));
  if (!erased) return fail(erased.error());
  return erased->affected() > 0;
}

// Whether `id` names a tombstone.
Result<bool> has_tombstone(pg::Connection& connection, std::string_view id) {
  auto found = connection.exec("SELECT 1 FROM tombstones WHERE id = $1", pg::Params().text(id));
  if (!found) return fail(found.error());
  return found->size() > 0;
}

// What a row writer does with a row whose ID is taken.
enum class OnConflict {
  fail,          // the write fails
  skip,          // the row there stays, and this one is not written
  skip_retired,  // as skip, and also when the ID names a tombstone
};

// "INSERT INTO `into` SELECT `values`", $1 being the row's ID, ending as
// `on_conflict` says.
std::string insert_sql(std::string_view into, std::string_view values, OnConflict on_conflict) {
  std::string sql = "INSERT INTO " + std::string(into) + " SELECT " + std::string(values);
  if (on_conflict == OnConflict::skip_retired) {
    sql += " WHERE NOT EXISTS (SELECT 1 FROM tombstones WHERE id = $1::text)";
  }
  if (on_conflict != OnConflict::fail) sql += " ON CONFLICT (id) DO NOTHING";
  return sql;
}

// Runs the INSERT `sql` of one row with `params`; whether the row was written.
Result<bool> insert_row(pg::Connection& connection, const std::string& sql,
                        const pg::Params& params) {
  auto inserted = connection.exec(sql, params);
  if (!inserted) return fail(inserted.error());
  return inserted->affected() > 0;
}

// Each writer below writes one row of its table (and a report its links to
// notes) inside the caller's transaction, if any; true when it was written,
// false when the conflict policy left it out.

Result<bool> write_note_row(pg::Connection& connection, const NoteRecord& note,
                            const TokenHash& token_hash, std::int64_t view_count,
                            OnConflict on_conflict) {
  return insert_row(
      connection,
      insert_sql("notes (id, encrypted_content, salt, nonce, content_type, created_at, "
                 "expires_at, view_count, max_views, deletion_token_hash)",
                 "$1::text, $2::text, $3::text, $4::text, $5::text, $6::bigint, $7::bigint, "
                 "$8::bigint, $9::bigint, $10::bytea",
                 on_conflict),
      pg::Params()
          .text(note.id)
          .text(note.encrypted_content)
          .text(note.salt)
          .text(note.nonce)
          .text(models::to_string(note.content_type))
          .integer(note.created_at)
          .optional_integer(note.expires_at)
          .integer(view_count)
          .optional_integer(widen(note.max_views))
          .bytes(token_hash));
}

Result<bool> write_tombstone_row(pg::Connection& connection, const TombstoneRecord& tombstone,
                                 OnConflict on_conflict) {
  return insert_row(connection,
                    insert_sql("tombstones (id, gone_at, takedown_reason)",
                               "$1::text, $2::bigint, $3::text", on_conflict),
                    pg::Params()
                        .text(tombstone.id)
                        .integer(tombstone.gone_at)
                        .optional_text(tombstone.takedown_reason));
}

Result<bool> write_report_row(pg::Connection& connection, const ReportRecord& report,
                              std::optional<std::int64_t> resolved_at, OnConflict on_conflict) {
  auto inserted = insert_row(
      connection,
      insert_sql("reports (id, reason, description, reporter_email, created_at, resolved_at)",
                 "$1::text, $2::text, $3::text, $4::text, $5::bigint, $6::bigint", on_conflict),
      pg::Params()
          .text(report.id)
          .text(report.reason)
          .optional_text(report.description)
          .optional_text(report.reporter_email)
          .integer(report.created_at)
          .optional_integer(resolved_at));
  if (!inserted || !*inserted) return inserted;
  for (std::size_t position = 0; position < report.note_ids.size(); ++position) {
    auto linked = connection.exec(
        "INSERT INTO report_notes (report_id, position, note_id) "
        "VALUES ($1::text, $2::integer, $3::text)",
        pg::Params()
            .text(report.id)
            .integer(static_cast<std::int64_t>(position))
            .text(report.note_ids[position]));
    if (!linked) return fail(linked.error());
  }
  return true;
}

Result<bool> write_contact_row(pg::Connection& connection, const ContactRecord& contact,
                               OnConflict on_conflict) {
  return insert_row(
      connection,
      insert_sql("contact_messages (id, name, email, subject, message, created_at)",
                 "$1::text, $2::text, $3::text, $4::text, $5::text, $6::bigint", on_conflict),
      pg::Params()
          .text(contact.id)
          .text(contact.name)
          .text(contact.email)
          .text(contact.subject)
          .text(contact.message)
          .integer(contact.created_at));
}

// A note's columns without its ID, in the order read_note_row reads them.
constexpr std::string_view kNoteColumns =
    "encrypted_content, salt, nonce, content_type, created_at, expires_at, view_count, max_views";

// kNoteColumns, but with NULL for a text of $3 bytes or more, which is
// shared by the views in flight (store/shared_texts.h).
constexpr std::string_view kSharedNoteColumns =
    "CASE WHEN octet_length(encrypted_content) < $3 THEN encrypted_content END, "
    "salt, nonce, content_type, created_at, expires_at, view_count, max_views";

// Reads row `row` of kNoteColumns (or kSharedNoteColumns, its text then
// perhaps left empty) into `note`, whose ID is `id`.
Result<void> read_note_row(const pg::Rows& rows, int row, std::string_view id, NoteRecord& note) {
  const auto content_type = models::from_string(rows.text(row, 3));
  if (!content_type) return fail(stored_type_error(rows.text(row, 3)));
  note = NoteRecord{.id = std::string(id),
                    .encrypted_content = rows.text(row, 0),
                    .salt = rows.text(row, 1),
                    .nonce = rows.text(row, 2),
                    .content_type = *content_type,
                    .created_at = rows.integer(row, 4),
                    .expires_at = rows.optional_integer(row, 5),
                    .view_count = saturated(rows.integer(row, 6)),
                    .max_views = narrow(rows.optional_integer(row, 7))};
  return {};
}

// A report's columns, in the order read_report_row reads them.
constexpr std::string_view kReportColumns = "id, reason, description, reporter_email, created_at";

// Reads row `row` of kReportColumns, without the IDs of the notes it names.
ReportRecord read_report_row(const pg::Rows& rows, int row) {
  return {.id = rows.text(row, 0),
          .note_ids = {},
          .reason = rows.text(row, 1),
          .description = rows.optional_text(row, 2),
          .reporter_email = rows.optional_text(row, 3),
          .created_at = rows.integer(row, 4)};
}

// A contact message's columns, in the order read_contact_row reads them.
constexpr std::string_view kContactColumns = "id, name, email, subject, message, created_at";

ContactRecord read_contact_row(const pg::Rows& rows, int row) {
  return {.id = rows.text(row, 0),
          .name = rows.text(row, 1),
          .email = rows.text(row, 2),
          .subject = rows.text(row, 3),
          .message = rows.text(row, 4),
          .created_at = rows.integer(row, 5)};
}

// "SELECT `columns``rest`", for the column lists above.
std::string select_sql(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + std::string(rest);
}

class PostgresNoteStore final : public NoteStore {
 public:
  PostgresNoteStore(const std::string& uri, std::size_t connections, const StoreSettings& settings)
      : uri_(uri),
        pool_(uri, connections, settings.timeout),
        timeout_(settings.timeout),
        create_(settings.create) {}
  ~PostgresNoteStore() override { pool_.close(); }

  // Checks the database takes writes and brings its schema up to date, once.
  Result<void> open() {
    auto lease = pool_.acquire();
    if (!lease) return fail(lease.error());
    return open_on(**lease);
  }

  Result<std::int64_t> stored_bytes() override {
    return on_connection([&](pg::Connection& connection) -> Result<std::int64_t> {
      auto sum = connection.exec(
          "SELECT coalesce(sum(octet_length(encrypted_content) + octet_length(salt) + "
          "octet_length(nonce)), 0)::bigint FROM notes");
      if (!sum) return fail(sum.error());
      return sum->integer(0, 0);
    });
  }

  Result<bool> insert_note(const NoteRecord& note, const TokenHash& token_hash) override {
    return on_connection([&](pg::Connection& connection) {
      return write_note_row(connection, note, token_hash, 0, OnConflict::skip_retired);
    });
  }

  Result<ViewOutcome> view_note(std::string_view id, std::int64_t now,
                                const ViewGate& gate) override {
    // Every view is a write that waits for its commit, and for the note's
    // row while another view holds it.
    if (!waiting::allowed()) {
      return fail(make_error("a view would wait for its commit here", ErrorKind::would_wait));
    }
    auto viewed = count_view(id, now, gate);
    if (viewed || viewed.error().kind != ErrorKind::storage_full) return viewed;
    return show_uncounted(id, now, gate, std::move(viewed.error()));
  }

  // A note without a view limit is still shown when a full disk keeps its
  // count from being written: the count only informs, while a limited
  // note's count is what keeps it from being shown too often.
  Result<ViewOutcome> show_uncounted(std::string_view id, std::int64_t now, const ViewGate& gate,
                                     Error full) {
    return on_connection([&](pg::Connection& connection) -> Result<ViewOutcome> {
      if (gate) {
        auto size = connection.exec(
            "SELECT octet_length(encrypted_content)::bigint FROM notes WHERE id = $1",
            pg::Params().text(id));
        if (!size) return fail(size.error());
        if (size->size() == 0) return fail(std::move(full));
        if (!gate(static_cast<std::size_t>(size->integer(0, 0)))) return fail(view_refused());
      }
      static const std::string kQuery =
          select_sql(kNoteColumns,
                     " FROM notes WHERE id = $1 AND max_views IS NULL "
                     "AND (expires_at IS NULL OR expires_at > $2)");
      auto found = connection.exec(kQuery, pg::Params().text(id).integer(now));
      if (!found) return fail(found.error());
      if (found->size() == 0) return fail(std::move(full));
      ViewOutcome outcome;
      if (auto read = read_note_row(*found, 0, id, outcome.note); !read) return fail(read.error());
      outcome.status = ViewOutcome::Status::shown;
      return outcome;
    });
  }

  // Counts one view, and retires the note if it was the last; a view the
  // gate refuses is rolled back, with nothing counted.
  Result<ViewOutcome> count_view(std::string_view id, std::int64_t now, const ViewGate& gate) {
    return in_transaction([&](pg::Connection& connection) -> Result<ViewOutcome> {
      // One conditional update counts the view: concurrent viewers on any
      // instance queue on the row, and each sees the count the one before left,
      // so no more than max_views of them get a row back.
      // A large text comes back as NULL: the view takes it from another in
      // flight if one holds it, and reads it apart only if none does. Its
      // size comes with it, for the gate.
      static const std::string kUpdate =
          "UPDATE notes SET view_count = view_count + 1 "
          "WHERE id = $1 AND (expires_at IS NULL OR expires_at > $2) "
          "AND (max_views IS NULL OR view_count < max_views) RETURNING " +
          std::string(kSharedNoteColumns) + ", octet_length(encrypted_content)::bigint";
      auto counted =
          connection.exec(kUpdate, pg::Params().text(id).integer(now).integer(
                                       static_cast<std::int64_t>(SharedTexts::kMinBytes)));
      if (!counted) return fail(counted.error());

      ViewOutcome outcome;
      if (counted->size() == 0) {
        // Expired (or used up), and still here until this request retires it.
        auto retired = retire_note(connection, id, now,
                                   "(expires_at IS NOT NULL AND expires_at <= $2) OR "
                                   "(max_views IS NOT NULL AND view_count >= max_views)");
        if (!retired) return fail(retired.error());
        bool gone = *retired;
        if (!gone) {
          auto tombstone = has_tombstone(connection, id);
          if (!tombstone) return fail(tombstone.error());
          gone = *tombstone;
        }
        outcome.status = gone ? ViewOutcome::Status::gone : ViewOutcome::Status::missing;
        return outcome;
      }

      if (gate && !gate(static_cast<std::size_t>(counted->integer(0, 8)))) {
        return fail(view_refused());
      }
      NoteRecord& note = outcome.note;
      if (auto read = read_note_row(*counted, 0, id, note); !read) return fail(read.error());
      if (counted->is_null(0, 0)) {
        // Counted as shown: only now may a text in flight serve it.
        outcome.shared_text = texts_.find(id, note.created_at);
        if (!outcome.shared_text) {
          auto text = connection.exec("SELECT encrypted_content FROM notes WHERE id = $1",
                                      pg::Params().text(id));
          if (!text) return fail(text.error());
          if (text->size() != 1) return fail("database: a counted note's text went missing");
          outcome.shared_text = texts_.share(id, note.created_at, text->text(0, 0));
        }
      }
      // The record's values compare as the stored ones: a view limit fits
      // it, and a count past one saturates no lower.
      if (note.max_views && note.view_count >= *note.max_views) {
        // The last permitted view: the content leaves in this same transaction.
        if (auto retired = retire_note(connection, id, now); !retired) {
          return fail(retired.error());
        }
      }
      outcome.status = ViewOutcome::Status::shown;
      return outcome;
    });
  }

  Result<DeleteOutcome> delete_note(std::string_view id, const TokenHash& token_hash,
                                    std::int64_t now) override {
    return in_transaction([&](pg::Connection& connection) -> Result<DeleteOutcome> {
      auto found = connection.exec(
          "SELECT deletion_token_hash, expires_at FROM notes WHERE id = $1 FOR UPDATE",
          pg::Params().text(id));
      if (!found) return fail(found.error());
      if (found->size() == 0) {
        auto gone = has_tombstone(connection, id);
        if (!gone) return fail(gone.error());
        return *gone ? DeleteOutcome::gone : DeleteOutcome::missing;
      }
      const auto expires_at = found->optional_integer(0, 1);
      if (expires_at && now >= *expires_at) {
        if (auto retired = retire_note(connection, id, now); !retired) {
          return fail(retired.error());
        }
        return DeleteOutcome::gone;
      }
      if (!same_hash(found->bytes(0, 0), token_hash)) return DeleteOutcome::wrong_token;
      if (auto erased = connection.exec("DELETE FROM notes WHERE id = $1", pg::Params().text(id));
          !erased) {
        return fail(erased.error());
      }
      return DeleteOutcome::deleted;
    });
  }

  Result<void> insert_report(const ReportRecord& report) override {
    return in_transaction([&](pg::Connection& connection) -> Result<void> {
      auto written = write_report_row(connection, report, std::nullopt, OnConflict::fail);
      if (!written) return fail(written.error());
      return {};
    });
  }

  Result<void> insert_contact(const ContactRecord& contact) override {
    return on_connection([&](pg::Connection& connection) -> Result<void> {
      auto written = write_contact_row(connection, contact, OnConflict::fail);
      if (!written) return fail(written.error());
      return {};
    });
  }

  Result<PurgeCounts> purge(std::int64_t now) override {
    return in_transaction([&](pg::Connection& connection) -> Result<PurgeCounts> {
      PurgeCounts counts;
      // One instance purges at a time; the others find the lock taken and skip.
      auto locked =
          connection.exec("SELECT pg_try_advisory_xact_lock($1)", pg::Params().integer(kPurgeLock));
      if (!locked) return fail(locked.error());
      if (!locked->boolean(0, 0)) {
        counts.skipped = true;
        return counts;
      }
      auto erased = connection.exec(
          "WITH erased AS (DELETE FROM notes WHERE expires_at IS NOT NULL AND expires_at <= $1 "
          "RETURNING id) "
          "INSERT INTO tombstones (id, gone_at) SELECT id, $1 FROM erased "
          "ON CONFLICT (id) DO UPDATE SET gone_at = EXCLUDED.gone_at",
          pg::Params().integer(now));
      if (!erased) return fail(erased.error());
      counts.expired_notes = erased->affected();
      // Takedowns are never forgotten: their IDs answer "gone" for good.
      auto forgotten =
          connection.exec("DELETE FROM tombstones WHERE gone_at <= $1 AND takedown_reason IS NULL",
                          pg::Params().integer(now - kTombstoneSeconds));
      if (!forgotten) return fail(forgotten.error());
      counts.forgotten_tombstones = forgotten->affected();
      return counts;
    });
  }

  Result<void> ping() override {
    return on_connection([&](pg::Connection& connection) -> Result<void> {
      if (auto one = connection.exec("SELECT 1"); !one) return fail(one.error());
      return {};
    });
  }

  Result<std::int64_t> count_notes() override {
    return on_connection([&](pg::Connection& connection) -> Result<std::int64_t> {
      auto count = connection.exec("SELECT count(*) FROM notes");
      if (!count) return fail(count.error());
      return count->integer(0, 0);
    });
  }

  Result<std::vector<ReportRecord>> open_reports() override {
    return on_connection([&](pg::Connection& connection) -> Result<std::vector<ReportRecord>> {
      // One snapshot for both queries, so the notes match the reports.
      if (auto begun = connection.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun) {
        return fail(begun.error());
      }
      auto transaction_end = [&] { (void)connection.exec("COMMIT"); };
      static const std::string kQuery = select_sql(
          kReportColumns, " FROM reports WHERE resolved_at IS NULL ORDER BY created_at, id");
      auto found = connection.exec(kQuery);
      if (!found) {
        transaction_end();
        return fail(found.error());
      }
      auto notes = connection.exec(
          "SELECT n.report_id, n.note_id FROM report_notes n JOIN reports r ON r.id = n.report_id "
          "WHERE r.resolved_at IS NULL ORDER BY n.report_id, n.position");
      transaction_end();
      if (!notes) return fail(notes.error());

      std::map<std::string, std::vector<std::string>> note_ids;
      for (int row = 0; row < notes->size(); ++row) {
        note_ids[notes->text(row, 0)].push_back(notes->text(row, 1));
      }
      std::vector<ReportRecord> reports;
      for (int row = 0; row < found->size(); ++row) {
        ReportRecord report = read_report_row(*found, row);
        report.note_ids = std::move(note_ids[report.id]);
        reports.push_back(std::move(report));
      }
      return reports;
    });
  }

  Result<std::vector<ContactRecord>> contact_messages() override {
    return on_connection([&](pg::Connection& connection) -> Result<std::vector<ContactRecord>> {
      static const std::string kQuery =
          select_sql(kContactColumns, " FROM contact_messages ORDER BY created_at, id");
      auto found = connection.exec(kQuery);
      if (!found) return fail(found.error());
      std::vector<ContactRecord> messages;
      for (int row = 0; row < found->size(); ++row) {
        messages.push_back(read_contact_row(*found, row));
      }
      return messages;
    });
  }

  Result<TakedownOutcome> take_down(std::string_view id, std::string_view reason,
                                    std::int64_t now) override {
    return in_transaction([&](pg::Connection& connection) -> Result<TakedownOutcome> {
      auto gone = has_tombstone(connection, id);
      if (!gone) return fail(gone.error());
      auto erased = connection.exec("DELETE FROM notes WHERE id = $1", pg::Params().text(id));
      if (!erased) return fail(erased.error());
      auto recorded = connection.exec(
          "INSERT INTO tombstones (id, gone_at, takedown_reason) VALUES ($1, $2, $3) "
          "ON CONFLICT (id) DO UPDATE SET gone_at = EXCLUDED.gone_at, "
          "takedown_reason = EXCLUDED.takedown_reason",
          pg::Params().text(id).integer(now).text(reason));
      if (!recorded) return fail(recorded.error());
      if (erased->affected() > 0) return TakedownOutcome::erased;
      return *gone ? TakedownOutcome::already_gone : TakedownOutcome::unknown;
    });
  }

  Result<bool> resolve_report(std::string_view id, std::int64_t now) override {
    return on_connection([&](pg::Connection& connection) -> Result<bool> {
      auto resolved = connection.exec(
          "UPDATE reports SET resolved_at = $2 WHERE id = $1 AND resolved_at IS NULL",
          pg::Params().text(id).integer(now));
      if (!resolved) return fail(resolved.error());
      return resolved->affected() > 0;
    });
  }

  Result<CopyBatch> read_rows(CopyTable table, std::string_view after_id,
                              std::size_t limit) override {
    // A note's ID and token hash follow kNoteColumns, as columns 8 and 9.
    static const std::string kQueries[] = {
        select_sql(kNoteColumns,
                   ", id, deletion_token_hash FROM notes WHERE id COLLATE \"C\" > $1 "
                   "ORDER BY id COLLATE \"C\" LIMIT $2"),
        "SELECT id, gone_at, takedown_reason FROM tombstones WHERE id COLLATE \"C\" > $1 "
        "ORDER BY id COLLATE \"C\" LIMIT $2",
        select_sql(kReportColumns,
                   ", resolved_at FROM reports WHERE id COLLATE \"C\" > $1 "
                   "ORDER BY id COLLATE \"C\" LIMIT $2"),
        select_sql(kContactColumns,
                   " FROM contact_messages WHERE id COLLATE \"C\" > $1 "
                   "ORDER BY id COLLATE \"C\" LIMIT $2"),
    };
    auto lease = pool_.acquire();
    if (!lease) return fail(lease.error());
    pg::Connection& connection = **lease;
    auto transaction = pg::Transaction::begin(connection);
    if (!transaction) return fail(transaction.error());
    // Keys compare bytewise, as in SQLite, whatever the database's collation.
    auto found =
        connection.exec(kQueries[static_cast<std::size_t>(table)],
                        pg::Params().text(after_id).integer(static_cast<std::int64_t>(limit)));
    if (!found) return fail(found.error());
    const pg::Rows& rows = *found;
    CopyBatch batch;
    for (int row = 0; row < rows.size(); ++row) {
      switch (table) {
        case CopyTable::notes: {
          StoredNote stored;
          if (auto read = read_note_row(rows, row, rows.text(row, 8), stored.note); !read) {
            return fail(read.error());
          }
          const auto hash = rows.bytes(row, 9);
          std::copy_n(hash.begin(), std::min(hash.size(), stored.token_hash.size()),
                      stored.token_hash.begin());
          batch.notes.push_back(std::move(stored));
          break;
        }
        case CopyTable::tombstones:
          batch.tombstones.push_back({.id = rows.text(row, 0),
                                      .gone_at = rows.integer(row, 1),
                                      .takedown_reason = rows.optional_text(row, 2)});
          break;
        case CopyTable::reports:
          batch.reports.push_back(
              {.report = read_report_row(rows, row), .resolved_at = rows.optional_integer(row, 5)});
          break;
        case CopyTable::contacts:
          batch.contacts.push_back(read_contact_row(rows, row));
          break;
      }
    }
    for (auto& stored : batch.reports) {
      auto notes =
          connection.exec("SELECT note_id FROM report_notes WHERE report_id = $1 ORDER BY position",
                          pg::Params().text(stored.report.id));
      if (!notes) return fail(notes.error());
      for (int row = 0; row < notes->size(); ++row) {
        stored.report.note_ids.push_back(notes->text(row, 0));
      }
    }
    if (auto done = transaction->commit(); !done) return fail(done.error());
    return batch;
  }

  Result<std::int64_t> write_rows(const CopyBatch& rows) override {
    auto lease = pool_.acquire();
    if (!lease) return fail(lease.error());
    pg::Connection& connection = **lease;
    auto transaction = pg::Transaction::begin(connection);
    if (!transaction) return fail(transaction.error());
    // A row whose ID is taken stays as it is.
    std::int64_t written = 0;
    for (const auto& [note, token_hash] : rows.notes) {
      auto done = write_note_row(connection, note, token_hash, note.view_count, OnConflict::skip);
      if (!done) return fail(done.error());
      written += *done;
    }
    for (const auto& tombstone : rows.tombstones) {
      auto done = write_tombstone_row(connection, tombstone, OnConflict::skip);
      if (!done) return fail(done.error());
      written += *done;
    }
    for (const auto& [report, resolved_at] : rows.reports) {
      auto done = write_report_row(connection, report, resolved_at, OnConflict::skip);
      if (!done) return fail(done.error());
      written += *done;
    }
    for (const auto& contact : rows.contacts) {
      auto done = write_contact_row(connection, contact, OnConflict::skip);
      if (!done) return fail(done.error());
      written += *done;
    }
    if (auto done = transaction->commit(); !done) return fail(done.error());
    return written;
  }

  // Every running instance holds kInUseLock shared on a connection of its
  // own, taken again at once when that connection is lost; taking it
  // exclusively here fails while any does. Held from then on, on a
  // connection kept for it, it makes the next `admin copy` find this one.
  Result<bool> open_elsewhere() override {
    std::lock_guard lock(in_use_mutex_);
    if (!in_use_ || !in_use_->healthy()) {
      auto connection = pg::Connection::connect(uri_, timeout_);
      if (!connection) return fail(connection.error());
      in_use_.emplace(std::move(*connection));
    }
    auto taken = in_use_->exec("SELECT pg_try_advisory_lock($1)", pg::Params().integer(kInUseLock));
    if (!taken) return fail(taken.error());
    return !taken->boolean(0, 0);
  }

  // Holds kInUseLock shared for as long as the store is open: a thread
  // watches its connection and, when it is lost, connects and takes the lock
  // again at once.
  void hold_in_use_lock() {
    holder_ = std::jthread([this](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      const auto pause = [&](std::chrono::milliseconds how_long) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, how_long, [] { return false; });
      };
      while (!stop.stop_requested()) {
        auto connection = pg::Connection::connect(uri_, timeout_);
        auto taken = connection ? connection->exec("SELECT pg_try_advisory_lock_shared($1)",
                                                   pg::Params().integer(kInUseLock))
                                : Result<pg::Rows>(fail(connection.error()));
        if (!taken || !taken->boolean(0, 0)) {
          pause(kInUseRetry);
          continue;
        }
        // The server ending the session (a restart, pg_terminate_backend)
        // makes the socket readable, and the connection is found broken.
        while (!stop.stop_requested() && connection->healthy()) {
          pollfd ready{.fd = connection->socket(), .events = POLLIN, .revents = 0};
          (void)::poll(&ready, 1, static_cast<int>(kInUsePoll.count()));
        }
      }
    });
  }

 private:
  Result<void> open_on(pg::Connection& connection) {
    // A standby or a database set read-only would fail every write.
    auto read_only = connection.exec(
        "SELECT pg_is_in_recovery() OR current_setting('transaction_read_only') = 'on'");
    if (!read_only) return fail(read_only.error());
    if (read_only->boolean(0, 0)) {
      return fail("database: it accepts only reads (a standby, or set read-only)");
    }
    if (!create_) {
      // A mistyped database name must not become a new, empty store.
      auto schema = connection.exec("SELECT to_regclass('quorrel_schema') IS NOT NULL");
      if (!schema) return fail(schema.error());
      if (!schema->boolean(0, 0)) {
        return fail("database: it holds no notes tables (only the service creates them)");
      }
    }
    if (auto done = migrate(connection); !done) return done;
    opened_ = true;
    return {};
  }

  // Runs `work` on a connection leased from the pool for the call. A store
  // made while the database was out of reach opens it here, on first use.
  // The whole call, the wait for a connection and every command, ends
  // within the timeout: a request waits on the database no longer.
  template <class Work>
  auto on_connection(Work&& work) -> decltype(work(std::declval<pg::Connection&>())) {
    auto lease = pool_.acquire(pg::Connection::Clock::now() + timeout_);
    if (!lease) return fail(lease.error());
    if (!opened_) {
      std::lock_guard lock(open_mutex_);
      if (!opened_) {
        if (auto done = open_on(**lease); !done) return fail(done.error());
      }
    }
    return work(**lease);
  }

  // Runs `work` in one transaction on a leased connection, committed when
  // `work` succeeds and rolled back when it fails.
  template <class Work>
  auto in_transaction(Work&& work) -> decltype(work(std::declval<pg::Connection&>())) {
    return on_connection([&](pg::Connection& connection) -> decltype(work(connection)) {
      auto transaction = pg::Transaction::begin(connection);
      if (!transaction) return fail(transaction.error());
      auto result = work(connection);
      if (!result) return result;
      if (auto done = transaction->commit(); !done) return fail(done.error());
      return result;
    });
  }

  const std::string uri_;
  pg::Pool pool_;
  SharedTexts texts_;
  const std::chrono::milliseconds timeout_;
  const bool create_;
  // The connection open_elsewhere() asks on, and holds the lock on.
  std::mutex in_use_mutex_;
  std::optional<pg::Connection> in_use_;
  std::jthread holder_;  // holds the lock of a running instance; last: stopped first
  std::mutex open_mutex_;
  std::atomic<bool> opened_ = false;
};

}  // namespace

Result<std::unique_ptr<NoteStore>> open_postgres_note_store(const std::string& uri,
                                                            std::size_t connections,
                                                            const StoreSettings& settings) {
  auto store =
      std::make_unique<PostgresNoteStore>(uri, std::max<std::size_t>(connections, 1), settings);
  // A database out of reach may only be starting (at boot, say): the store
  // opens it on first use, and answers "unavailable" until then.
  if (auto opened = store->open(); !opened && !is_unavailable(opened.error())) {
    return fail(opened.error());
  }
  if (settings.serving) store->hold_in_use_lock();
  return std::unique_ptr<NoteStore>(std::move(store));
}

void set_postgres_notice_log(void (*log)(std::string_view message)) {
  pg::set_notice_sink(log);
}

}  // namespace server
