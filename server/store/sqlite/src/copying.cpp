/*
 * Moves rows between the database and batches held in memory, one table and one page at a time.
 * Reading pages by ID through a reader's snapshot and fills only the batch list of the table asked
 * for. Writing passes a whole batch to write_batch, which reaches the database through a row
 * writer that lives for one run of the write.
 */
#include "copying.h"

#include <algorithm>
#include <string>

#include "row_codecs.h"
#include "store/copy_rows.h"
#include "store/stored_values.h"

namespace server::sqlite {

namespace {

// Writes single rows into `db`, leaving a row whose ID is taken as it is.
class SqliteRowWriter final : public RowWriter {
 public:
  explicit SqliteRowWriter(Database& db) : db_(db) {}
  Result<bool> note(const StoredNote& row) override {
    return write_note_row(db_, row.note, row.token_hash, row.note.view_count, OnConflict::skip);
  }
  Result<bool> tombstone(const TombstoneRecord& row) override {
    return write_tombstone_row(db_, row, OnConflict::skip);
  }
  Result<bool> report(const StoredReport& row) override {
    return write_report_row(db_, row.report, row.resolved_at, OnConflict::skip);
  }
  Result<bool> contact(const ContactRecord& row) override {
    return write_contact_row(db_, row, OnConflict::skip);
  }

 private:
  Database& db_;
};

}  // namespace

// Each page starts strictly after `after_id`, so the last ID of one page is passed in for the
// next: with IDs a, b, c and a limit of 1, passing "a" gives b, then "b" gives c.
Result<CopyBatch> read_rows(Connections& connections, CopyTable table, std::string_view after_id,
                            std::size_t limit) {
  // A note's ID and token hash follow kNoteColumns, as columns 8 and 9.
  static const std::string kQueries[] = {
      select_sql(kNoteColumns,
                 ", id, deletion_token_hash FROM notes WHERE id > ?1 ORDER BY id LIMIT ?2"),
      "SELECT id, gone_at, takedown_reason FROM tombstones WHERE id > ?1 ORDER BY id LIMIT ?2",
      select_sql(kReportColumns, ", resolved_at FROM reports WHERE id > ?1 ORDER BY id LIMIT ?2"),
      select_sql(kContactColumns, " FROM contact_messages WHERE id > ?1 ORDER BY id LIMIT ?2"),
  };
  return connections.read([&](Database& db) -> Result<CopyBatch> {
    // The table's enum value is the index, so the queries must stand in the order of CopyTable's
    // values.
    auto lease = db.cached(kQueries[static_cast<std::size_t>(table)]);
    if (!lease) return fail(lease.error());
    auto& select = **lease;
    select.bind(1, after_id).bind(2, static_cast<std::int64_t>(limit));
    CopyBatch batch;
    auto read = select.for_each_row([&](const Statement& row) -> Result<void> {
      switch (table) {
        case CopyTable::notes: {
          StoredNote stored;
          auto count = read_note_row(db, row, row.text(8), stored.note);
          if (!count) return fail(count.error());
          stored.note.view_count = saturated(*count);
          const auto hash = row.blob(9);
          // Copies no more bytes than both sides have; a shorter blob leaves the rest of
          // token_hash as it was initialised.
          std::copy_n(hash.begin(), std::min(hash.size(), stored.token_hash.size()),
                      stored.token_hash.begin());
          batch.notes.push_back(std::move(stored));
          break;
        }
        case CopyTable::tombstones:
          batch.tombstones.push_back({.id = row.text(0),
                                      .gone_at = row.integer(1),
                                      .takedown_reason = row.optional_text(2)});
          break;
        case CopyTable::reports:
          // Column 5 is the one just after kReportColumns, so a change to that list moves it.
          batch.reports.push_back(
              {.report = read_report_row(row), .resolved_at = row.optional_integer(5)});
          break;
        case CopyTable::contacts:
          batch.contacts.push_back(read_contact_row(row));
          break;
      }
      return {};
    });
    if (!read) return fail(read.error());
    // Runs after the rows are read but inside the same work, so the linked notes come from the
    // same snapshot as their reports.
    for (auto& stored : batch.reports) {
      if (auto linked = read_report_notes(db, stored.report); !linked) return fail(linked.error());
    }
    return batch;
  });
}

// Waits for the commit, so `rows` may be captured by reference. A failure undoes the whole batch
// through its savepoint. The effect stays `kept`, so no checkpoint is asked for.
Result<std::int64_t> write_rows(Connections& connections, const CopyBatch& rows) {
  // The writer may run this again after another write's failure: it counts
  // from zero each time.
  return connections.write([&](Database& db, Effect&) {
    SqliteRowWriter writer(db);
    return write_batch(rows, writer);
  });
}

}  // namespace server::sqlite
