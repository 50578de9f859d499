#pragma once

// The shared backend: a PostgreSQL database that any number of service
// instances use at once, each through its own pool of connections.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "store/note_store.h"

namespace server {

// Connects to the database `uri` names ("postgresql://..." or
// "postgres://..."), creating or migrating its schema under an advisory lock
// so instances starting together migrate once. Keeps up to `connections`
// connections. Refuses a database that only accepts reads.
// A database out of reach is no error: the store opens it on first use and
// answers "unavailable" until it can.
Result<std::unique_ptr<NoteStore>> open_postgres_note_store(const std::string& uri,
                                                            std::size_t connections,
                                                            const StoreSettings& settings = {});

// Where the server's notices and warnings go; see set_database_notice_log.
void set_postgres_notice_log(void (*log)(std::string_view message));

}  // namespace server
