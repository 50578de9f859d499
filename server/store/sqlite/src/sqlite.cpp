/*
 * Turns SQLite's C calls into owned objects and `Result` values, so a failed call comes back as an
 * `Error` with a kind callers can act on. A `Database` compiles SQL into `Statement`s, lends
 * cached ones through `Lease`, and reads large texts through blob handles instead of columns. Bind
 * failures are held until `step()`, through which rows and errors pass. `Snapshot` and
 * `Transaction` run their BEGIN and COMMIT through the same cache, and the busy handler decides
 * how long a locked statement keeps trying.
 */
#include "sqlite.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "core/huge_pages.h"

namespace server::sqlite {

namespace {

// A full disk is storage_full; a lock held past the busy timeout is a
// passing state, unavailable.
ErrorKind kind_of(int code) {
  // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  switch (code & 0xff) {
    case SQLITE_FULL:
      return ErrorKind::storage_full;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::unavailable;
    default:
      return ErrorKind::failure;
  }
}

// Reads the connection's latest error, so it must run before another call on `db` replaces it.
Error database_error(sqlite3* db) {
  return make_error(std::string("database: ") + sqlite3_errmsg(db), kind_of(sqlite3_errcode(db)));
}

// For a code kept from an earlier call, when the connection's own error may be absent or already
// replaced.
Error database_error(int code) {
  return make_error(std::string("database: ") + sqlite3_errstr(code), kind_of(code));
}

// SQLite's own allocator, with the large buffers it fills at once (a large
// note's record as it is inserted) backed by huge pages.
sqlite3_mem_methods system_allocator;

void* allocate(int size) {
  void* data = system_allocator.xMalloc(size);
  if (data != nullptr) huge_pages::advise(data, static_cast<std::size_t>(size));
  return data;
}

// A block resized in place is not advised again. On null the old block is still valid and still
// SQLite's.
void* reallocate(void* data, int size) {
  void* moved = system_allocator.xRealloc(data, size);
  if (moved != nullptr && moved != data) huge_pages::advise(moved, static_cast<std::size_t>(size));
  return moved;
}

// Installs the allocator, once, before SQLite first initialises itself.
void use_allocator() {
  static const bool installed = [] {
    // Nothing reads SQLite's memory statistics, and keeping them takes one
    // process-wide lock for every allocation, which every connection's
    // thread would wait on.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Fills `system_allocator` first, because both wrappers forward to it.
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &system_allocator);
    // The copy keeps the default free and size functions, which match the blocks the wrappers hand
    // out.
    sqlite3_mem_methods methods = system_allocator;
    methods.xMalloc = allocate;
    methods.xRealloc = reallocate;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
  }();
  (void)installed;
}

}  // namespace

// The source is left with a null statement, which `sqlite3_finalize` ignores, so only one object
// finalizes it.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      bind_error_(other.bind_error_) {}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

// Keeps the first failure of a chain of binds; a later success does not clear it.
void Statement::note_bind(int code) {
  if (bind_error_ == SQLITE_OK) bind_error_ = code;
}

// A view whose `data()` is null binds SQL NULL, not empty text.
Statement& Statement::bind(int index, std::string_view text) {
  note_bind(
      sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::optional<std::int64_t> value) {
  if (value) return bind(index, *value);
  note_bind(sqlite3_bind_null(statement_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const unsigned char> bytes) {
  note_bind(sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
  return *this;
}

Result<bool> Statement::step() {
  // A statement with a failed bind is never run, so it cannot write a row with a parameter
  // missing.
  if (bind_error_ != SQLITE_OK) return fail(database_error(bind_error_));
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(database_error(db_));
}

Result<void> Statement::run() {
  return for_each_row([](const Statement&) {});
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  // The type is checked first because SQLite reads a NULL as integer 0, which would look like a
  // real value.
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

std::string Statement::text(int column) const {
  // The text is fetched before its size, since fetching may convert the value and change its byte
  // count. Using the size keeps embedded zero bytes.
  const auto* bytes = sqlite3_column_text(statement_, column);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), size) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

// The span points into SQLite's memory and ends with the next step or reset, so it must be used
// while the lease is held.
std::span<const unsigned char> Statement::blob(int column) const {
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  return bytes ? std::span(bytes, size) : std::span<const unsigned char>();
}

void Statement::reset() {
  // The return value only repeats the last step's failure, which `step()` has reported. Resetting
  // keeps bindings, so they are cleared separately.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  bind_error_ = SQLITE_OK;
}

Result<Database> Database::open(const std::string& path, std::chrono::milliseconds busy_timeout,
                                bool create) {
  // Must precede the open, which initialises SQLite and fixes its allocator.
  use_allocator();
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owns the handle before the code is checked: a failed open usually still yields one that must
  // be closed.
  Database owner(db, busy_timeout);
  if (code != SQLITE_OK) {
    return fail(db ? database_error(db) : database_error(code));
  }
  // Another process holding the write lock (a backup, an inspecting shell)
  // makes writers wait briefly rather than fail at once.
  sqlite3_busy_handler(db, &Database::on_busy, owner.busy_.get());
  return owner;
}

int Database::on_busy(void* state, int attempts) {
  using Clock = std::chrono::steady_clock;
  // Short sleeps first, as SQLite's own handler does: most locks are brief.
  static constexpr int kSleepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto& wait = *static_cast<BusyWait*>(state);
  const auto now = Clock::now();
  // Attempt 0 marks a new wait, so the timeout counts from here.
  if (attempts == 0) wait.started = now;
  const auto until = wait.until ? *wait.until : wait.started + wait.timeout;
  // Returning 0 stops the retries, and the statement fails with SQLITE_BUSY.
  if (now >= until) return 0;
  // Attempt 3 sleeps 10 ms, attempts from 11 on 100 ms; with 30 ms left, 100 is cut to 30.
  const auto sleep = std::chrono::milliseconds(kSleepsMs[std::min<std::size_t>(
      static_cast<std::size_t>(attempts), std::size(kSleepsMs) - 1)]);
  std::this_thread::sleep_for(std::min<Clock::duration>(sleep, until - now));
  return 1;
}

Database::~Database() {
  // Statements are finalized before the close, which would otherwise leave the connection open
  // until the last one went.
  cache_.clear();
  sqlite3_close_v2(db_);
}

void Database::checkpoint() {
  // Readers of a large note hold the log for a while: the writer, which
  // everyone else waits for, does not wait long for them.
  const auto until =
      std::exchange(busy_->until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // Puts back any deadline set by `wait_for_locks_until`.
  busy_->until = until;
}

Result<std::string> Database::read_text(const char* table, const char* column, std::int64_t rowid) {
  auto text = read_text_unless(table, column, rowid, [](std::size_t) { return false; });
  if (!text) return fail(text.error());
  // The predicate never claims the text, so a successful result always holds one.
  return std::move(**text);
}

Result<std::optional<std::string>> Database::read_text_unless(
    const char* table, const char* column, std::int64_t rowid,
    const std::function<bool(std::size_t)>& held) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
    return fail(database_error(db_));
  }
  const int size = sqlite3_blob_bytes(blob);
  const auto length = static_cast<std::size_t>(size);
  if (held(length)) {
    sqlite3_blob_close(blob);
    return std::optional<std::string>();
  }
  std::string text;
  int code = SQLITE_OK;
  // The second argument is not used: this library may pass a grown capacity.
  text.resize_and_overwrite(length, [&](char* data, std::size_t) {
    // Advised before the read first touches the pages.
    huge_pages::advise(data, length);
    code = sqlite3_blob_read(blob, data, size, 0);
    return length;
  });
  sqlite3_blob_close(blob);
  // Uses the saved code, since closing the blob may have changed the connection's error.
  if (code != SQLITE_OK) return fail(database_error(code));
  return std::optional(std::move(text));
}

Result<std::size_t> Database::text_bytes(const char* table, const char* column,
                                         std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
    return fail(database_error(db_));
  }
  const int size = sqlite3_blob_bytes(blob);
  sqlite3_blob_close(blob);
  return static_cast<std::size_t>(size);
}

// Stops at the first failing statement; earlier ones stand unless the caller's transaction is
// rolled back, as in `migrate`.
Result<void> Database::exec(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(database_error(db_));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return fail(database_error(db_));
  }
  return Statement(db_, statement);
}

// Two leases of the same SQL share one statement, and dropping either resets both, so hold one at
// a time.
Result<Lease> Database::cached(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found == cache_.end()) {
    auto statement = prepare(sql);
    if (!statement) return fail(statement.error());
    found =
        cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(*statement))).first;
  }
  return Lease(*found->second);
}

Result<void> Database::run_cached(std::string_view sql) {
  auto lease = cached(sql);
  if (!lease) return fail(lease.error());
  return (**lease).run();
}

Result<std::int64_t> Database::query_integer(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("database: no result for a query that always has one");
  return statement->integer(0);
}

Result<std::string> Database::query_text(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("database: no result for a query that always has one");
  return statement->text(0);
}

Result<Snapshot> Snapshot::begin(Database& db) {
  // A plain BEGIN takes no snapshot yet; the first read does.
  if (auto started = db.run_cached("BEGIN"); !started) return fail(started.error());
  return Snapshot(&db);
}

Result<Transaction> Transaction::begin(Database& db) {
  if (auto started = db.run_cached("BEGIN IMMEDIATE"); !started) return fail(started.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Null after a commit or a move. A failed ROLLBACK is ignored, as SQLite may have ended the
  // transaction itself.
  if (db_) (void)db_->run_cached("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto committed = db_->run_cached("COMMIT");
  // Cleared only on success, so a failed COMMIT is still rolled back by the destructor.
  if (committed) db_ = nullptr;
  return committed;
}

}  // namespace server::sqlite
