#pragma once

// The choice of backend from the one `--db` value, kept apart from the store
// interface so that only the programs that open a store link both backends.

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "store/note_store.h"

namespace server {

// Opens the store `db` names: a "postgresql://" or "postgres://" connection
// URI, or else an SQLite file path (":memory:" for a private in-memory one),
// creating or migrating its schema. `connections` bounds the connections a
// PostgreSQL store keeps; match it to the threads using it.
Result<std::unique_ptr<NoteStore>> open_note_store(const std::string& db,
                                                   std::size_t connections = 8,
                                                   const StoreSettings& settings = {});

// Where PostgreSQL's notices and warnings go (one message at a time), such
// as a connection its server ended; dropped while none is set. Set once,
// before opening.
void set_database_notice_log(void (*log)(std::string_view message));

// `db` as it may appear in a log line: a connection URI's password is masked.
std::string redacted_db(const std::string& db);

}  // namespace server
