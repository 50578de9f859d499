#pragma once

// The embedded backend: one SQLite file, written by one writer thread that
// commits writes in groups, and read through a pool of read-only connections
// that each see their own committed snapshot. The default, for a service
// running as one process.

#include <memory>
#include <string>

#include "store/note_store.h"

namespace server {

// Opens (creating or migrating) the SQLite database at `path`; ":memory:"
// for a private in-memory one, which has no readers of its own and reads
// through the writer. Refuses a database it could only read, and
// one that does not exist unless `settings.create`.
Result<std::unique_ptr<NoteStore>> open_sqlite_note_store(const std::string& path,
                                                          const StoreSettings& settings = {});

}  // namespace server
