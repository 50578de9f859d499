#pragma once

// What an operator's commands and the service's watcher ask of SQLite: the
// moderation queue, takedowns, purges and the gauges. Each call waits for
// its answer on the caller's (non-serving) thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "connections.h"
#include "store/note_store.h"

namespace server::sqlite {

Result<std::vector<ReportRecord>> open_reports(Connections& connections);
Result<std::vector<ContactRecord>> contact_messages(Connections& connections);
Result<TakedownOutcome> take_down(Connections& connections, std::string_view id,
                                  std::string_view reason, std::int64_t now);
Result<bool> resolve_report(Connections& connections, std::string_view id, std::int64_t now);
Result<PurgeCounts> purge(Connections& connections, std::int64_t now);

Result<void> ping(Connections& connections);
Result<std::int64_t> count_notes(Connections& connections);
Result<std::int64_t> stored_bytes(Connections& connections);

}  // namespace server::sqlite
