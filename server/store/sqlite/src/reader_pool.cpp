#include "reader_pool.h"

namespace server::sqlite {

Reader::~Reader() {
  if (db_) pool_->give_back(std::move(db_));
}

Result<Reader> ReaderPool::borrow() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return !idle_.empty() || open_ < most_; });
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    return Reader(*this, std::move(db));
  }
  ++open_;
  lock.unlock();
  auto opened = [&]() -> Result<std::unique_ptr<Database>> {
    auto db = Database::open(path_, busy_timeout_, false);
    if (!db) return fail(db.error());
    // A reader never writes, whatever a bug might ask of it.
    if (auto done = db->exec("PRAGMA query_only = ON"); !done) return fail(done.error());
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
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(db));
  returned_.notify_one();
}

}  // namespace server::sqlite
