/*
 * Lends read-only connections to callbacks, taking an idle one first, then opening one, then
 * queueing the read. Whoever finishes a read in serve goes on to the queued ones, while the expiry
 * thread fails those whose deadline passes first. The idle list, the open count and the queue are
 * guarded by mutex_, which is released while a read callback runs or a connection opens.
 */
#include "reader_pool.h"

#include <utility>

#include "store/store_errors.h"

namespace server::sqlite {

namespace {

Error no_reader_in_time() {
  return unavailable_error("database: every reader stayed busy past the deadline");
}

}  // namespace

ReaderPool::ReaderPool(std::string path, std::size_t most, std::chrono::milliseconds busy_timeout)
    : path_(std::move(path)),
      most_(most),
      busy_timeout_(busy_timeout),
      expiry_([this](std::stop_token stop) { expire(stop); }) {}

ReaderPool::~ReaderPool() {
  expiry_.request_stop();
  expiry_.join();
  for (auto& queued : std::exchange(queue_, {})) {
    queued.read(fail(unavailable_error("database: the store is closing")));
  }
}

void ReaderPool::run(Read read, Clock::time_point deadline) {
  std::unique_ptr<Database> db;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    } else if (open_ < most_) {
      // The place is claimed under the lock, before the slow open outside it, so concurrent calls
      // cannot exceed most_. With most_ 2 and open_ 1, one caller opens and the next queues. A
      // failed open gives the place back.
      ++open_;
    } else {
      queue_.push_back(Queued{std::move(read), deadline});
      // Only an empty queue leaves the expiry thread without a due time; otherwise it already
      // waits for the front's deadline.
      if (queue_.size() == 1) queue_changed_.notify_one();
      return;
    }
  }
  if (!db) {
    auto opened = open_reader();
    if (!opened) {
      {
        std::lock_guard lock(mutex_);
        --open_;
      }
      return read(fail(std::move(opened.error())));
    }
    db = std::move(*opened);
  }
  serve(std::move(db), std::move(read), deadline);
}

void ReaderPool::serve(std::unique_ptr<Database> db, Read read, Clock::time_point deadline) {
  for (;;) {
    db->wait_for_locks_until(deadline);
    read(db.get());
    // Clears this read's limit so that it does not carry over to the connection's next use.
    db->wait_for_locks_until(std::nullopt);
    std::unique_lock lock(mutex_);
    // One that outwaited its deadline is told so, whoever finds it first.
    while (!queue_.empty() && queue_.front().deadline <= Clock::now()) {
      Read late = std::move(queue_.front().read);
      queue_.pop_front();
      lock.unlock();
      late(fail(no_reader_in_time()));
      lock.lock();
    }
    // Checking the queue and returning the connection happen under one lock; otherwise a read
    // could queue in between with nobody left to serve it.
    if (queue_.empty()) {
      idle_.push_back(std::move(db));
      return;
    }
    read = std::move(queue_.front().read);
    deadline = queue_.front().deadline;
    queue_.pop_front();
  }
}

Result<std::unique_ptr<Database>> ReaderPool::open_reader() {
  auto db = Database::open(path_, busy_timeout_, false);
  if (!db) return fail(db.error());
  // A reader never writes, whatever a bug might ask of it.
  if (auto done = db->exec("PRAGMA query_only = ON"); !done) return fail(done.error());
  return std::make_unique<Database>(std::move(*db));
}

void ReaderPool::expire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      queue_changed_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    const auto due = queue_.front().deadline;
    if (Clock::now() < due) {
      // Woken early only to stop: a read queued later is due later.
      queue_changed_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    Read late = std::move(queue_.front().read);
    queue_.pop_front();
    lock.unlock();
    late(fail(no_reader_in_time()));
    lock.lock();
  }
}

}  // namespace server::sqlite
