#pragma once

// The embedded backend: one SQLite file, one connection, operations one at a
// time. The default, for a service running as one process.

#include <memory>
#include <string>

#include "store/note_store.h"

namespace server {

// Opens (creating or migrating) the SQLite database at `path`; ":memory:"
// for a private in-memory one. Refuses a database it could only read, and
// one that does not exist unless `settings.create`.
Result<std::unique_ptr<NoteStore>> open_sqlite_note_store(const std::string& path,
                                                          const StoreSettings& settings = {});

}  // namespace server
