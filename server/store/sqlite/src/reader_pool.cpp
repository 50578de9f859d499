#include "reader_pool.h"

#include "store/store_errors.h"

namespace server::sqlite {

Reader::~Reader() {
  if (db_) pool_->give_back(std::move(db_));
}

Result<Reader> ReaderPool::borrow(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto free = [&] { return !idle_.empty() || open_ < most_; };
  if (!deadline) {
    returned_.wait(lock, free);
  } else if (!returned_.wait_until(lock, *deadline, free)) {
    return fail(unavailable_error("database: every reader stayed busy past the deadline"));
  }
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    db->wait_for_locks_until(deadline);
    return Reader(*this, std::move(db));
  }
  ++open_;
  lock.unlock();
  auto opened = [&]() -> Result<std::unique_ptr<Database>> {
    auto db = Database::open(path_, busy_timeout_, false);
    if (!db) return fail(db.error());
    // A reader never writes, whatever a bug might ask of it.
    if (auto done = db->exec("PRAGMA query_only = ON"); !done) return fail(done.error());
    db->wait_for_locks_until(deadline);
    return std::make_unique<Database>(std::move(*db));
  }();
  if (!opened) {
    lock.lock();
    --open_;
    returned_.notify_one();
    return fail(opened.error());
  }
  return Reader(*this, std::move(*opened));
}

void ReaderPool::give_back(std::unique_ptr<Database> db) {
  db->wait_for_locks_until(std::nullopt);
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(db));
  returned_.notify_one();
}

}  // namespace server::sqlite
