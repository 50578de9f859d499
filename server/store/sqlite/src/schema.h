#pragma once

// The notes database's tables, and the migrations that bring a database of
// any earlier schema version up to this program's.

#include "core/error.h"
#include "sqlite.h"

namespace server::sqlite {

// Brings `db` to the latest schema, one migration per transaction; refuses a
// database written by a newer program.
Result<void> migrate(Database& db);

}  // namespace server::sqlite
