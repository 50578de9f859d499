#include "store/open_note_store.h"

#include "store/postgres_note_store.h"
#include "store/sqlite_note_store.h"

namespace server {

namespace {

bool is_postgres_uri(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

}  // namespace

void set_database_notice_log(void (*log)(std::string_view message)) {
  set_postgres_notice_log(log);
}

std::string redacted_db(const std::string& db) {
  if (!is_postgres_uri(db)) return db;
  std::string shown = db;
  const auto authority = shown.find("://") + 3;
  const auto authority_end = shown.find_first_of("/?#", authority);
  const auto at = shown.rfind('@', authority_end == std::string::npos ? shown.npos : authority_end);
  if (at != std::string::npos && at >= authority) {
    const auto colon = shown.find(':', authority);
    if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  // A password may also come as a query parameter.
  for (auto key = shown.find("password="); key != std::string::npos;
       key = shown.find("password=", key + 1)) {
    if (key > 0 && shown[key - 1] != '?' && shown[key - 1] != '&') continue;
    const auto value = key + 9;
    const auto end = shown.find_first_of("&#", value);
    shown.replace(value, (end == std::string::npos ? shown.size() : end) - value, "***");
  }
  return shown;
}

Result<std::unique_ptr<NoteStore>> open_note_store(const std::string& db, std::size_t connections,
                                                   const StoreSettings& settings) {
  if (is_postgres_uri(db)) return open_postgres_note_store(db, connections, settings);
  return open_sqlite_note_store(db, settings);
}

}  // namespace server
