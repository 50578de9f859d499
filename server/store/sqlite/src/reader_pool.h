#pragma once

// Connections that only read: with write-ahead logging each reads its own
// committed snapshot while the writer writes, so a read never waits for a
// write or for another read. No thread waits for a connection either: a read
// finding none free is queued, and runs on the thread that next gives one
// back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "sqlite.h"

namespace server::sqlite {

class ReaderPool {
 public:
  using Clock = std::chrono::steady_clock;
  // A read: given a connection (inside no transaction; the read takes its
  // own snapshot), or the reason there is none. It must not wait for this
  // pool, and the connection is the pool's again once it returns.
  using Read = std::function<void(Result<Database*>)>;

  // Connections to the database file at `path`, at most `most` at once,
  // each waiting at most `busy_timeout` for another connection's lock.
  ReaderPool(std::string path, std::size_t most, std::chrono::milliseconds busy_timeout);
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  // Fails the reads still queued; no read may be running.
  ~ReaderPool();

  // Runs `read` on this thread when a connection is idle, or can be opened
  // while fewer than `most` are; queues it otherwise. A queued read runs on
  // the thread giving the next connection back, or, still queued at
  // `deadline`, is told unavailable. The connection's waits for locks end by
  // `deadline` too.
  void run(Read read, Clock::time_point deadline);

 private:
  struct Queued {
    Read read;
    Clock::time_point deadline;
  };
  // Runs `read` on `db`, then each queued read in turn, until none is left
  // and `db` goes back to the idle ones.
  void serve(std::unique_ptr<Database> db, Read read, Clock::time_point deadline);
  Result<std::unique_ptr<Database>> open_reader();
  // Tells queued reads past their deadline that they are unavailable.
  void expire(std::stop_token stop);

  const std::string path_;
  const std::size_t most_;
  const std::chrono::milliseconds busy_timeout_;
  std::mutex mutex_;
  std::condition_variable_any queue_changed_;
  std::vector<std::unique_ptr<Database>> idle_;
  std::size_t open_ = 0;
  // In arrival order, which is deadline order: every read has the same timeout.
  std::deque<Queued> queue_;
  std::jthread expiry_;  // last: started after, and stopped before, the rest
};

}  // namespace server::sqlite
