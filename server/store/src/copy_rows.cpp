/*
 * Writes a batch through a `RowWriter`, one table after another, and returns how many rows were
 * new. The first row that fails stops the rest of its table and all later tables.
 */
#include "store/copy_rows.h"

#include <vector>

namespace server {

namespace {

// Writes each of `rows` with `write`, adding the new ones to `written`.
template <class Row, class Write>
Result<void> write_each(const std::vector<Row>& rows, Write write, std::int64_t& written) {
  for (const Row& row : rows) {
    auto done = write(row);
    if (!done) return fail(done.error());
    written += *done ? 1 : 0;
  }
  return {};
}

}  // namespace

Result<std::int64_t> write_batch(const CopyBatch& rows, RowWriter& writer) {
  std::int64_t written = 0;
  auto done = write_each(
      rows.notes, [&](const StoredNote& row) { return writer.note(row); }, written);
  if (done) {
    done = write_each(
        rows.tombstones, [&](const TombstoneRecord& row) { return writer.tombstone(row); },
        written);
  }
  if (done) {
    done = write_each(
        rows.reports, [&](const StoredReport& row) { return writer.report(row); }, written);
  }
  if (done) {
    done = write_each(
        rows.contacts, [&](const ContactRecord& row) { return writer.contact(row); }, written);
  }
  // Rows written before the failure are not undone here, and their number is not passed on.
  if (!done) return fail(done.error());
  return written;
}

}  // namespace server
