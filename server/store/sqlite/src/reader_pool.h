#pragma once

// Connections that only read, one per concurrent reader: with write-ahead
// logging each reads its own committed snapshot while the writer writes, so
// a read never waits for a write or for another read.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "sqlite.h"

namespace server::sqlite {

class ReaderPool;

// A connection lent by the pool, given back when dropped.
class Reader {
 public:
  Reader(ReaderPool& pool, std::unique_ptr<Database> db) : pool_(&pool), db_(std::move(db)) {}
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) = delete;
  ~Reader();

  Database& operator*() const { return *db_; }

 private:
  ReaderPool* pool_;
  std::unique_ptr<Database> db_;
};

class ReaderPool {
 public:
  // Connections to the database file at `path`, at most `most` at once,
  // each waiting at most `busy_timeout` for another connection's lock.
  ReaderPool(std::string path, std::size_t most, std::chrono::milliseconds busy_timeout)
      : path_(std::move(path)), most_(most), busy_timeout_(busy_timeout) {}

  // Lends an idle connection, opens another while fewer than `most` are
  // open, or waits for one to come back, until `deadline` at the latest
  // (then fails as unavailable). The connection's waits for locks end by
  // `deadline` too, until it is given back.
  Result<Reader> borrow(std::optional<std::chrono::steady_clock::time_point> deadline = {});

 private:
  friend class Reader;
  void give_back(std::unique_ptr<Database> db);

  const std::string path_;
  const std::size_t most_;
  const std::chrono::milliseconds busy_timeout_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Database>> idle_;
  std::size_t open_ = 0;
};

}  // namespace server::sqlite
