/*
 * Sends each call to the PostgreSQL or SQLite backend by one shared prefix test, so opening and
 * log masking agree on what `db` is.
 */
#include "store/open_note_store.h"

#include "store/postgres_note_store.h"
#include "store/sqlite_note_store.h"
#include "url/redaction.h"

namespace server {

namespace {

// Needs the whole scheme at the start: "postgres.db" lacks "://" and stays a file path.
bool is_postgres_uri(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

}  // namespace

void set_database_notice_log(void (*log)(std::string_view message)) {
  set_postgres_notice_log(log);
}

std::string redacted_db(const std::string& db) {
  return is_postgres_uri(db) ? redact_passwords(db) : db;
}

Result<std::unique_ptr<NoteStore>> open_note_store(const std::string& db, std::size_t connections,
                                                   const StoreSettings& settings) {
  if (is_postgres_uri(db)) return open_postgres_note_store(db, connections, settings);
  // `connections` has no effect on this path.
  return open_sqlite_note_store(db, settings);
}

}  // namespace server
