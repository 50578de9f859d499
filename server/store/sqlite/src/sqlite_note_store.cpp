// The SQLite store: one writer thread committing writes in groups and a few
// read-only connections reading snapshots (connections.h), with the serving
// calls, the operator's and watcher's queries and the copying rows each in
// a file of their own; this composes them behind the store's interfaces and
// opens the database.

#include "store/sqlite_note_store.h"

#include <chrono>
#include <filesystem>
#include <optional>

#include "connections.h"
#include "copying.h"
#include "moderation.h"
#include "open_elsewhere.h"
#include "schema.h"
#include "serving.h"
#include "sqlite.h"

namespace server {

namespace {

using sqlite::Database;

class SqliteNoteStore final : public NoteStore {
 public:
  // Reads through connections of its own to `readers_path`, or through the
  // writer when there is none (an in-memory database lives in the writer's
  // connection alone).
  SqliteNoteStore(Database writer, std::optional<std::string> readers_path,
                  std::chrono::milliseconds timeout)
      : connections_(std::move(writer), std::move(readers_path), timeout,
                     [this](bool committed) { serving_.counts.group_ended(committed); }) {}

  void insert_note(std::shared_ptr<const NoteRecord> note, TokenHash token_hash,
                   Done<bool> done) override {
    sqlite::insert_note(connections_, std::move(note), token_hash, std::move(done));
  }
  void view_note(std::string id, std::int64_t now, ViewGate gate, Done<ViewOutcome> done) override {
    sqlite::view_note(connections_, serving_, std::move(id), now, std::move(gate), std::move(done));
  }
  void delete_note(std::string id, TokenHash token_hash, std::int64_t now,
                   Done<DeleteOutcome> done) override {
    sqlite::delete_note(connections_, std::move(id), token_hash, now, std::move(done));
  }
  void insert_report(ReportRecord report, Done<void> done) override {
    sqlite::insert_report(connections_, std::move(report), std::move(done));
  }
  void insert_contact(ContactRecord contact, Done<void> done) override {
    sqlite::insert_contact(connections_, std::move(contact), std::move(done));
  }

  Result<std::vector<ReportRecord>> open_reports() override {
    return sqlite::open_reports(connections_);
  }
  Result<std::vector<ContactRecord>> contact_messages() override {
    return sqlite::contact_messages(connections_);
  }
  Result<TakedownOutcome> take_down(std::string_view id, std::string_view reason,
                                    std::int64_t now) override {
    return sqlite::take_down(connections_, id, reason, now);
  }
  Result<bool> resolve_report(std::string_view id, std::int64_t now) override {
    return sqlite::resolve_report(connections_, id, now);
  }
  Result<PurgeCounts> purge(std::int64_t now) override { return sqlite::purge(connections_, now); }

  Result<void> ping() override { return sqlite::ping(connections_); }
  Result<std::int64_t> count_notes() override { return sqlite::count_notes(connections_); }
  Result<std::int64_t> stored_bytes() override { return sqlite::stored_bytes(connections_); }

  Result<CopyBatch> read_rows(CopyTable table, std::string_view after_id,
                              std::size_t limit) override {
    return sqlite::read_rows(connections_, table, after_id, limit);
  }
  Result<std::int64_t> write_rows(const CopyBatch& rows) override {
    return sqlite::write_rows(connections_, rows);
  }
  Result<bool> open_elsewhere() override {
    const auto& path = connections_.path();
    if (!path) return false;
    return sqlite::open_elsewhere(*path);
  }

 private:
  sqlite::ServingState serving_;
  sqlite::Connections connections_;  // last: its threads stop before the rest goes
};

}  // namespace

Result<std::unique_ptr<NoteStore>> open_sqlite_note_store(const std::string& path,
                                                          const StoreSettings& settings) {
  if (!settings.create && path != ":memory:" && !std::filesystem::exists(path)) {
    return fail("database: no such file (only the service creates one)");
  }
  auto db = Database::open(path, settings.timeout, settings.create);
  if (!db) return fail(db.error());
  if (!settings.create && path != ":memory:") {
    // A mistyped path to some other SQLite file must not gain the tables
    // (nor change its journal mode): it is refused before anything is written.
    auto version = db->query_integer("PRAGMA user_version");
    if (!version) return fail(version.error());
    if (*version == 0)
      return fail("database: it holds no notes tables (only the service creates them)");
  }
  // A service that cannot write fails every note it is sent: better not to start.
  if (db->read_only()) {
    return fail("database: the file can only be read (check its permissions and medium)");
  }
  // Write-ahead logging lets a crash at any point leave the last committed
  // state, and lets readers read while the writer writes; synchronous=FULL
  // makes each commit reach the disk before the answers wait on it go out.
  // secure_delete overwrites erased ciphertext in the file.
  auto mode = db->query_text("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  const bool in_memory = path == ":memory:";
  if (*mode != "wal" && !in_memory) {
    return fail("database: cannot use write-ahead logging (journal mode is " + *mode + ")");
  }
  if (auto done = db->exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"
                           "PRAGMA secure_delete = ON;");
      !done) {
    return fail(done.error());
  }
  // An in-memory database keeps each page in its own allocation, and the
  // writer thread's heap grows by one system call for each: a 64 MiB note
  // took 21000 of them in 4 KiB pages. It has no file whose format a page
  // size would fix, so it takes the largest.
  if (in_memory) {
    if (auto done = db->exec("PRAGMA page_size = 65536"); !done) return fail(done.error());
  }
  if (auto done = sqlite::migrate(*db); !done) return fail(done.error());
  std::optional<std::string> readers_path;
  if (!in_memory) readers_path = path;
  return std::unique_ptr<NoteStore>(
      std::make_unique<SqliteNoteStore>(std::move(*db), std::move(readers_path), settings.timeout));
}

}  // namespace server
