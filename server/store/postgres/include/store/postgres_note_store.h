#pragma once

// The shared backend: a PostgreSQL database that any number of service
// instances use at once. Each serves requests on a few pipelined
// connections driven by threads of its own (no serving call waits), and
// keeps two more for the calls that wait (commands, the watcher, purges),
// one that writes batched view counts, and, serving, one that holds the
// lock `admin copy` looks for.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "store/note_store.h"

namespace server {

// Connects to the database `uri` names ("postgresql://..." or
// "postgres://..."), creating or migrating its schema under an advisory lock
// so instances starting together migrate once. Serves on up to
// `connections` connections (at most 4: the database runs each one's
// statements in turn, and more would only share its cores). Refuses a
// database that only accepts reads.
// A database out of reach is no error: the store opens it on first use and
// answers "unavailable" until it can.
Result<std::unique_ptr<NoteStore>> open_postgres_note_store(const std::string& uri,
                                                            std::size_t connections,
                                                            const StoreSettings& settings = {});

// Where the server's notices and warnings go; see set_database_notice_log.
void set_postgres_notice_log(void (*log)(std::string_view message));

}  // namespace server
