#pragma once

// A thin owner of libpq connections, their results and a pool of them, so
// the PostgreSQL store reads as SQL plus bound values. Values travel in
// binary form both ways: text and byte values are sent from the caller's
// memory without a copy or escaping, and results need no unescaping.
// Errors carry the server's primary message only, never a bound value.

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace server::pg {

// The parameters of one command, $1 first. Text and bytes are borrowed: they
// must stay alive until the command has run; the owned_ ones are held here,
// for a command queued to run later. Moving a Params keeps what it points at
// in place (a deque hands over its blocks).
class Params {
 public:
  Params() = default;
  // Move-only: a copy would point at the original's owned values.
  Params(Params&&) = default;
  Params& operator=(Params&&) = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  Params& text(std::string_view value);
  Params& owned_text(std::string value);
  Params& owned_optional_text(std::optional<std::string> value);
  Params& owned_bytes(std::span<const unsigned char> value);
  // An array of text (text[]) or of integers (bigint[]), in the array's
  // text form.
  Params& text_array(const std::vector<std::string>& values);
  Params& integer_array(const std::vector<std::int64_t>& values);
  Params& optional_text(const std::optional<std::string>& value);
  Params& integer(std::int64_t value);
  Params& optional_integer(std::optional<std::int64_t> value);
  Params& bytes(std::span<const unsigned char> value);

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Params& add(const char* value, std::size_t length, int format);

  std::deque<std::string> owned_;  // deque: growing it never moves a held string
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// The rows of one command, in binary form.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result, &PQclear) {}

  int size() const { return PQntuples(result_.get()); }
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t affected() const;

  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) == 1; }
  // A smallint, integer or bigint value.
  std::int64_t integer(int row, int column) const;
  std::optional<std::int64_t> optional_integer(int row, int column) const;
  // A boolean value.
  bool boolean(int row, int column) const { return integer(row, column) != 0; }
  std::string text(int row, int column) const;
  std::optional<std::string> optional_text(int row, int column) const;
  std::span<const unsigned char> bytes(int row, int column) const;

  // The libpq result, still owned here.
  const PGresult* raw() const { return result_.get(); }

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

// Where the server's notices and warnings go, one message (its first line)
// at a time; they are dropped while none is set. Set once, before connecting.
using NoticeSink = void (*)(std::string_view message);
void set_notice_sink(NoticeSink sink);

// One connection. Not safe for concurrent use.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to the database a connection URI names; libpq's own sources
  // (PGPASSWORD, ~/.pgpass, PG* variables) fill in what the URI leaves out.
  // Every statement and lock wait on it is limited to `timeout`.
  // Connecting ends by `deadline`, if given, too.
  static Result<Connection> connect(const std::string& uri,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                    std::optional<Clock::time_point> deadline = std::nullopt);

  // Whether the connection is still usable and outside any transaction.
  bool healthy();

  // Makes every command from now on end by `deadline`: one still running
  // then is cancelled and fails as unavailable. None: each has the
  // statement timeout alone.
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Runs one command with `params`.
  Result<Rows> exec(std::string_view sql, const Params& params = {});
  // Runs one command with `params` whatever the deadline (a ROLLBACK, which
  // must run for the connection to be used again).
  Result<Rows> exec_past_deadline(std::string_view sql, const Params& params = {});

  // The socket, for a caller waiting on the connection itself.
  int socket() const { return PQsocket(connection_.get()); }
  // The libpq connection, for a caller driving it in pipeline mode.
  PGconn* raw() const { return connection_.get(); }
  // `rows`, or the error of the command that gave them: unavailable when
  // the server could not be reached or did not finish in time,
  // storage_full when it had no room.
  Result<Rows> checked(Rows rows);
  // Runs one or more commands that take no parameters.
  Result<void> run_script(const std::string& sql);

 private:
  explicit Connection(PGconn* connection) : connection_(connection, &PQfinish) {}
  // Sends the command and waits for its result until `deadline`, when it
  // asks the server to cancel it.
  Result<Rows> exec_until(std::string_view sql, const Params& params,
                          std::optional<Clock::time_point> deadline);
  std::unique_ptr<PGconn, void (*)(PGconn*)> connection_;
  std::optional<Clock::time_point> deadline_;
  bool broken_ = false;  // abandoned mid-command: never to be used again
};

// Up to `size` connections shared by any number of threads. A connection
// found broken is dropped and replaced by a fresh one on next need, so a
// database that went away and came back is used again without a restart.
class Pool {
 public:
  Pool(std::string uri, std::size_t size, std::chrono::milliseconds timeout)
      : uri_(std::move(uri)), size_(size), timeout_(timeout) {}

  // A connection lent for one operation, returned to the pool when dropped
  // (or closed, if it broke or was left inside a transaction).
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> connection)
        : pool_(&pool), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  // Waits for a free connection, connecting if needed, until `deadline`
  // at the latest (then fails as unavailable). Every command on the lease
  // ends by `deadline` too.
  Result<Lease> acquire(std::optional<Connection::Clock::time_point> deadline = std::nullopt);

  // Closes every idle connection and lends no more (for a clean stop).
  void close();

 private:
  void give_back(std::unique_ptr<Connection> connection);

  std::string uri_;
  std::size_t size_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

// BEGIN ... COMMIT on one connection; rolled back when dropped without commit().
class Transaction {
 public:
  // Starts a transaction on `connection`.
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Makes the transaction's changes durable.
  Result<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace server::pg
