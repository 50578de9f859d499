#pragma once

// A thin owner of an SQLite connection and its statements, so the store reads
// as SQL plus bound values. Every failure is an Error carrying SQLite's own
// message, which never contains bound values.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/error.h"

namespace server::sqlite {

// One prepared statement. Bound text and blobs are not copied: they must stay
// alive until the statement is stepped for the last time.
class Statement {
 public:
  // Takes ownership of `statement` on `db`.
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based). A failure is reported by the next step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::optional<std::int64_t> value);
  Statement& bind_blob(int index, std::span<const unsigned char> bytes);

  // Runs to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows to completion.
  Result<void> run();
  // Runs the statement to completion, calling `read(*this)` on each row; a
  // `read` that returns an error stops there with it.
  template <class Read>
  Result<void> for_each_row(Read&& read) {
    for (;;) {
      auto row = step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<Read&, Statement&>>) {
        read(*this);
      } else if (auto done = read(*this); !done) {
        return done;
      }
    }
  }

  // Values of the current row (0-based columns).
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::span<const unsigned char> blob(int column) const;

  // Makes the statement ready to run again, with no values bound.
  void reset();

 private:
  void note_bind(int code);

  sqlite3* db_;
  sqlite3_stmt* statement_;
  int bind_error_ = SQLITE_OK;
};

// A cached statement lent for one use: reset when dropped, so it holds no
// read lock and no bound value past its use.
class Lease {
 public:
  explicit Lease(Statement& statement) : statement_(&statement) {}
  Lease(Lease&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (statement_) statement_->reset();
  }

  // The statement lent.
  Statement& operator*() const { return *statement_; }

 private:
  Statement* statement_;
};

// One connection. Not safe for concurrent use: its owner serialises access.
class Database {
 public:
  // Opens the database at `path` (":memory:" for a private in-memory one),
  // creating it if missing and `create` is set. A statement waits at most
  // `busy_timeout` for another connection's lock.
  static Result<Database> open(const std::string& path,
                               std::chrono::milliseconds busy_timeout = std::chrono::seconds(5),
                               bool create = true);
  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        busy_(std::move(other.busy_)),
        cache_(std::move(other.cache_)) {}
  Database& operator=(Database&&) = delete;
  ~Database();

  // Runs one or more statements that take no parameters.
  Result<void> exec(const std::string& sql);
  // Compiles one statement.
  Result<Statement> prepare(std::string_view sql);
  // Lends the statement of `sql`, compiled on first use and kept for the next.
  Result<Lease> cached(std::string_view sql);
  // Runs the cached statement of `sql`, which takes no parameters and returns
  // no rows: the statements run around every transaction are compiled once.
  Result<void> run_cached(std::string_view sql);
  // How long a statement waits for another connection's lock, unless told
  // otherwise below.
  std::chrono::milliseconds busy_timeout() const { return busy_->timeout; }
  // Makes every wait for another connection's lock end by `until`, whatever
  // the busy timeout; none: each wait lasts up to the busy timeout again.
  void wait_for_locks_until(std::optional<std::chrono::steady_clock::time_point> until) {
    busy_->until = until;
  }
  // Whether the database can only be read (a read-only file or medium).
  bool read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }
  // Whether a transaction is open (false after SQLite ended one on its own).
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // Moves the write-ahead log into the main file and empties it, so erased
  // content does not live on in old log frames. Waits only briefly for
  // readers; a failure leaves the log for the next checkpoint.
  void checkpoint();
  // The text in `column` of `table`'s row `rowid`, read straight into a
  // buffer of its size: a large value is copied once, where reading it as a
  // column would assemble it in SQLite's own buffer first.
  Result<std::string> read_text(const char* table, const char* column, std::int64_t rowid);
  // As read_text, unless `held(size)` says the caller has a text of that
  // size already: none then, and nothing read.
  Result<std::optional<std::string>> read_text_unless(const char* table, const char* column,
                                                      std::int64_t rowid,
                                                      const std::function<bool(std::size_t)>& held);
  // The size in bytes of that text, without reading it.
  Result<std::size_t> text_bytes(const char* table, const char* column, std::int64_t rowid);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  // The first column of the first row of `sql`, an integer query without parameters.
  Result<std::int64_t> query_integer(std::string_view sql);
  // The first column of the first row of `sql`, a text query without parameters.
  Result<std::string> query_text(std::string_view sql);

 private:
  // How long a wait for another connection's lock may last; kept apart
  // from the object, which moves, as SQLite's busy handler points at it.
  struct BusyWait {
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::steady_clock::time_point> until;
    std::chrono::steady_clock::time_point started;  // of the wait under way
  };
  // SQLite's busy handler: whether to try again after a short sleep.
  static int on_busy(void* wait, int attempts);

  Database(sqlite3* db, std::chrono::milliseconds busy_timeout)
      : db_(db), busy_(std::make_unique<BusyWait>(BusyWait{busy_timeout, {}, {}})) {}
  // Finds a cached statement by its text without copying the text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  sqlite3* db_;
  std::unique_ptr<BusyWait> busy_;
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
};

// BEGIN ... COMMIT on a reader: every query in between reads one snapshot.
class Snapshot {
 public:
  static Result<Snapshot> begin(Database& db);
  Snapshot(Snapshot&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Snapshot& operator=(Snapshot&&) = delete;
  ~Snapshot() {
    if (db_) (void)db_->run_cached("COMMIT");
  }

 private:
  explicit Snapshot(Database* db) : db_(db) {}
  Database* db_;
};

// BEGIN IMMEDIATE ... COMMIT: holds the write lock from the start so a
// read-then-write sequence cannot interleave with another writer. Rolled back
// when dropped without commit().
class Transaction {
 public:
  // Starts a write transaction on `db`.
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Makes the transaction's changes durable.
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace server::sqlite
