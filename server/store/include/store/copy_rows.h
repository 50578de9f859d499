#pragma once

// The one loop that writes a copy batch (CopyingStore::write_rows), shared by
// both backends: each supplies how one row of each table is written, and the
// loop writes the batch's rows table by table and counts those that were new.

#include <cstdint>

#include "core/error.h"
#include "store/note_store.h"

namespace server {

// Writes single rows inside the caller's transaction. Each call writes its
// row unless a row with the same ID is kept already, which it leaves as it
// is; true when the row was written. A report's links to its notes are part
// of its row.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual Result<bool> note(const StoredNote& row) = 0;
  virtual Result<bool> tombstone(const TombstoneRecord& row) = 0;
  virtual Result<bool> report(const StoredReport& row) = 0;
  virtual Result<bool> contact(const ContactRecord& row) = 0;
};

// Writes every row of `rows` through `writer`, stopping at the first
// failure; how many rows were new.
Result<std::int64_t> write_batch(const CopyBatch& rows, RowWriter& writer);

}  // namespace server
