#pragma once

// What `admin copy` asks of SQLite: rows of a table in ID order, and a batch
// of them written in one transaction, leaving rows already kept alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connections.h"
#include "store/note_store.h"

namespace server::sqlite {

Result<CopyBatch> read_rows(Connections& connections, CopyTable table, std::string_view after_id,
                            std::size_t limit);
Result<std::int64_t> write_rows(Connections& connections, const CopyBatch& rows);

}  // namespace server::sqlite
