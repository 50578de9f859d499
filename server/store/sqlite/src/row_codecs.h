#pragma once

// Reading and writing the rows of each table: the column lists and how a row
// becomes a record and a record a row. Every function runs inside whatever
// transaction or snapshot its caller holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "sqlite.h"
#include "store/note_store.h"

namespace server::sqlite {

// Runs `sql` with parameters bound by `bind`, a statement returning no rows.
template <class Bind>
Result<void> run(Database& db, std::string_view sql, Bind bind) {
  auto lease = db.cached(sql);
  if (!lease) return fail(lease.error());
  bind(**lease);
  return (**lease).run();
}

// Runs the cached statement `sql`, which binds nothing, calling `read` on each row.
template <class Read>
Result<void> select_rows(Database& db, std::string_view sql, Read&& read) {
  auto lease = db.cached(sql);
  if (!lease) return fail(lease.error());
  return (**lease).for_each_row(std::forward<Read>(read));
}

// "SELECT `columns``rest`", for the column lists below.
std::string select_sql(std::string_view columns, std::string_view rest);

// Whether `id` names a tombstone.
Result<bool> has_tombstone(Database& db, std::string_view id);

// A note's columns, in the order read_note_fields reads them. The content is
// read apart, by its row number (column 0), straight into the note.
constexpr std::string_view kNoteColumns =
    "rowid, salt, nonce, content_type, created_at, expires_at, "
    "IFNULL((SELECT view_count FROM note_views WHERE note_id = notes.id), view_count), max_views";

// Reads a row of kNoteColumns, all but the note's content; returns the stored count.
Result<std::int64_t> read_note_fields(const Statement& row, std::string_view id, NoteRecord& note);

// Reads a row of kNoteColumns and the note's content; returns the stored count.
Result<std::int64_t> read_note_row(Database& db, const Statement& row, std::string_view id,
                                   NoteRecord& note);

// A report's columns, in the order read_report_row reads them.
constexpr std::string_view kReportColumns = "id, reason, description, reporter_email, created_at";

// Reads a row of kReportColumns; its note IDs are read_report_notes' to fill in.
ReportRecord read_report_row(const Statement& row);

// Fills in the IDs of the notes `report` names, in the order it named them.
Result<void> read_report_notes(Database& db, ReportRecord& report);

// A contact message's columns, in the order read_contact_row reads them.
constexpr std::string_view kContactColumns = "id, name, email, subject, message, created_at";

ContactRecord read_contact_row(const Statement& row);

// What a row writer does with a row whose ID is taken.
enum class OnConflict {
  fail,  // the write fails
  skip,  // the row there stays, and this one is not written
};

// Each writer below writes one row of its table (and a report its links to
// notes); true when it was written, false when `OnConflict::skip` left it out.
Result<bool> write_note_row(Database& db, const NoteRecord& note, const TokenHash& token_hash,
                            std::int64_t view_count, OnConflict on_conflict);
Result<bool> write_tombstone_row(Database& db, const TombstoneRecord& tombstone,
                                 OnConflict on_conflict);
Result<bool> write_report_row(Database& db, const ReportRecord& report,
                              std::optional<std::int64_t> resolved_at, OnConflict on_conflict);
Result<bool> write_contact_row(Database& db, const ContactRecord& contact, OnConflict on_conflict);

}  // namespace server::sqlite
