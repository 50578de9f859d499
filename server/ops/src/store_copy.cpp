/*
 * Copies four tables from one store into another in batches and returns a summary of how many rows
 * were read, newly written and already there. Each batch is read from the ID of the last row
 * before it, so that ID is all that carries over between rounds. The first failed read or write
 * ends the copy with an error; batches written earlier are not undone here, and a later run reads
 * everything again and counts them as already there.
 */
#include "ops/store_copy.h"

#include <array>
#include <string_view>

namespace server {

namespace {

struct TableCounts {
  std::string_view name;
  std::int64_t read = 0;
  std::int64_t written = 0;
};

// The ID of the last row of a batch of `table`, where the next batch starts.
std::string_view last_id(const CopyBatch& batch, CopyTable table) {
  switch (table) {
    case CopyTable::notes:
      return batch.notes.back().note.id;
    case CopyTable::tombstones:
      return batch.tombstones.back().id;
    case CopyTable::reports:
      return batch.reports.back().report.id;
    case CopyTable::contacts:
      return batch.contacts.back().id;
  }
  return {};
}

}  // namespace

Result<std::string> copy_store(CopyingStore& from, CopyingStore& to, const CopySettings& settings) {
  if (!settings.force) {
    auto busy = to.open_elsewhere();
    if (!busy) return fail(with_context("checking the destination", busy.error()));
    if (*busy) {
      return fail(
          "the destination is open in another process (a running service?); stop it first, or "
          "pass --force if nothing writes to it");
    }
  }
  // Kept in the same order as `counts`: one index serves both, so a table added here needs its
  // entry at the same place there.
  constexpr std::array kTables = {CopyTable::notes, CopyTable::tombstones, CopyTable::reports,
                                  CopyTable::contacts};
  std::array<TableCounts, 4> counts = {
      {{"notes"}, {"tombstones"}, {"reports"}, {"contact messages"}}};
  for (std::size_t index = 0; index < kTables.size(); ++index) {
    const CopyTable table = kTables[index];
    std::string after;
    for (;;) {
      auto batch = from.read_rows(table, after, settings.batch_rows);
      if (!batch)
        return fail(with_context("reading " + std::string(counts[index].name), batch.error()));
      if (batch->size() == 0) break;
      auto written = to.write_rows(*batch);
      if (!written) {
        return fail(with_context("writing " + std::string(counts[index].name), written.error()));
      }
      counts[index].read += static_cast<std::int64_t>(batch->size());
      counts[index].written += *written;
      // Only valid after the empty check above, since last_id calls back() on this table's rows.
      after = last_id(*batch, table);
    }
  }
  std::string out;
  for (const auto& table : counts) {
    out += std::string(table.name) + ": " + std::to_string(table.read) + " read, " +
           std::to_string(table.written) + " copied, " +
           std::to_string(table.read - table.written) + " already there\n";
  }
  return out;
}

}  // namespace server
