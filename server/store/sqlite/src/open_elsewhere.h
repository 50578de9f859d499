#pragma once

// Whether another process has an SQLite database open, told from the locks
// on its shared-memory file.

#include <string>

#include "core/error.h"

namespace server::sqlite {

// Whether a process other than this one has the database at `path` (in
// write-ahead-log mode) open right now.
Result<bool> open_elsewhere(const std::string& path);

}  // namespace server::sqlite
