#include "group_writer.h"

#include <optional>
#include <utility>
#include <vector>

#include "store/store_errors.h"

namespace server::sqlite {

GroupWriter::GroupWriter(Database db, std::function<void(bool committed)> after_group)
    : db_(std::move(db)),
      after_group_(std::move(after_group)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

GroupWriter::~GroupWriter() {
  thread_.request_stop();
  queued_.notify_all();
}

GroupWriter::Clock::time_point GroupWriter::deadline_or_default(
    std::optional<Clock::time_point> deadline) const {
  return deadline ? *deadline : Clock::now() + db_.busy_timeout();
}

Result<void> GroupWriter::commit(Write write, std::optional<Clock::time_point> deadline) {
  Result<void> outcome;
  bool finished = false;
  const auto due = deadline_or_default(deadline);
  std::unique_lock lock(mutex_);
  queue_.push_back(Pending{.write = std::move(write),
                           .outcome = &outcome,
                           .finished = &finished,
                           .then = {},
                           .deadline = due});
  ++waiting_;
  queued_.notify_one();
  done_.wait(lock, [&] { return finished; });
  return outcome;
}

void GroupWriter::commit_then(Write write, std::function<void(Result<void>)> then,
                              std::optional<Clock::time_point> deadline) {
  const auto due = deadline_or_default(deadline);
  std::lock_guard lock(mutex_);
  queue_.push_back(Pending{.write = std::move(write),
                           .outcome = nullptr,
                           .finished = nullptr,
                           .then = std::move(then),
                           .deadline = due});
  ++waiting_;
  queued_.notify_one();
}

void GroupWriter::post(Write write) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    posted_due_ = std::chrono::steady_clock::now() + kPostedDelay;
    queued_.notify_one();
  }
  queue_.push_back(Pending{.write = std::move(write),
                           .outcome = nullptr,
                           .finished = nullptr,
                           .then = {},
                           .deadline = Clock::now() + db_.busy_timeout()});
}

std::size_t GroupWriter::queued() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void GroupWriter::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Whether erased content waits to leave the files, and until when.
  bool checkpoint_pending = false;
  Clock::time_point checkpoint_due;
  for (;;) {
    const bool stopping = stop.stop_requested();
    const auto now = Clock::now();
    if (checkpoint_pending && (stopping || now >= checkpoint_due)) {
      lock.unlock();
      db_.checkpoint();
      lock.lock();
      checkpoint_pending = false;
      continue;
    }
    // A group starts at once for a caller waiting on it; writes that wait
    // for no one gather for kPostedDelay first.
    const bool ready = waiting_ > 0 || (!queue_.empty() && (stopping || now >= posted_due_));
    if (!ready) {
      if (stopping) return;  // nothing is left to commit
      const bool was_empty = queue_.empty();
      const auto woken = [&] { return waiting_ > 0 || (was_empty && !queue_.empty()); };
      std::optional<Clock::time_point> until;
      if (!was_empty) until = posted_due_;
      if (checkpoint_pending && (!until || checkpoint_due < *until)) until = checkpoint_due;
      if (until) {
        queued_.wait_until(lock, stop, *until, woken);
      } else {
        queued_.wait(lock, stop, woken);
      }
      continue;
    }
    std::deque<Pending> group = std::exchange(queue_, {});
    waiting_ = 0;
    lock.unlock();
    if (run_group(group) && !checkpoint_pending) {
      checkpoint_pending = true;
      checkpoint_due = Clock::now() + kCheckpointDelay;
    }
    lock.lock();
    for (auto& pending : group) {
      if (pending.finished) *pending.finished = true;
    }
    done_.notify_all();
  }
}

bool GroupWriter::run_group(std::deque<Pending>& group) {
  std::vector<std::optional<Result<Effect>>> settled(group.size());
  bool committed = false;
  bool erased = false;
  // Fails every write not yet settled whose deadline is past at `now` (or
  // every one, when `all`), with `error`; whether any is left. Those past
  // their deadline are told at once, not when the group ends, which may be
  // as late as the last deadline of the group.
  const auto settle_due = [&](const Error& error, Clock::time_point now, bool all) {
    bool left = false;
    for (std::size_t index = 0; index < group.size(); ++index) {
      if (settled[index]) continue;
      if (all || (group[index].deadline && *group[index].deadline <= now)) {
        settled[index] = fail(error);
        if (!all) tell(group[index], fail(error));
      } else {
        left = true;
      }
    }
    return left;
  };
  const Error late = unavailable_error("database: no write could begin in time");
  for (;;) {
    // Writes that waited past their deadline for the groups before this one.
    if (!settle_due(late, Clock::now(), false)) break;
    // Another process's lock is waited for until the first deadline left.
    std::optional<Clock::time_point> first_due;
    for (std::size_t index = 0; index < group.size(); ++index) {
      const auto& due = group[index].deadline;
      if (!settled[index] && due && (!first_due || *due < *first_due)) first_due = due;
    }
    db_.wait_for_locks_until(first_due);
    auto begun = db_.run_cached("BEGIN IMMEDIATE");
    db_.wait_for_locks_until(std::nullopt);
    if (!begun) {
      // A lock held elsewhere past the first deadline fails the writes it
      // made late; the others wait on until theirs. Any other failure, or a
      // lock given up on early, fails them all.
      const auto now = Clock::now();
      const bool waited_out = is_unavailable(begun.error()) && first_due && now >= *first_due;
      if (waited_out && settle_due(begun.error(), now, false)) continue;
      settle_due(begun.error(), now, true);
      break;
    }
    // Writes that ran and await the commit, with what each did.
    std::vector<std::pair<std::size_t, Effect>> ran;
    bool aborted = false;
    for (std::size_t index = 0; index < group.size() && !aborted; ++index) {
      if (settled[index]) continue;
      (void)db_.run_cached("SAVEPOINT one_write");
      auto effect = group[index].write(db_);
      if (effect) {
        (void)db_.run_cached("RELEASE one_write");
        ran.emplace_back(index, *effect);
        continue;
      }
      settled[index] = fail(effect.error());
      if (db_.in_transaction()) {
        (void)db_.run_cached("ROLLBACK TO one_write");
        (void)db_.run_cached("RELEASE one_write");
      } else {
        // Some failures (a full disk, an I/O error) end the whole
        // transaction: the writes that ran in it run again in a new one.
        aborted = true;
      }
    }
    if (aborted) continue;
    auto done = db_.run_cached("COMMIT");
    if (!done) (void)db_.run_cached("ROLLBACK");
    committed = done.has_value();
    for (auto [index, effect] : ran) {
      if (done) {
        settled[index] = effect;
        erased = erased || effect == Effect::erased;
      } else {
        settled[index] = fail(done.error());
      }
    }
    break;
  }
  after_group_(committed);
  for (std::size_t index = 0; index < group.size(); ++index) {
    Pending& pending = group[index];
    Result<void> outcome;
    if (!*settled[index]) outcome = fail(settled[index]->error());
    if (pending.outcome) *pending.outcome = outcome;
    if (pending.then) pending.then(std::move(outcome));
  }
  return erased;
}

void GroupWriter::tell(Pending& pending, Result<void> outcome) {
  if (pending.then) std::exchange(pending.then, {})(std::move(outcome));
  if (!pending.finished) return;
  {
    std::lock_guard lock(mutex_);
    *pending.outcome = std::move(outcome);
    *pending.finished = true;
  }
  done_.notify_all();
  // The caller has gone with its outcome: nothing of it is left to touch.
  pending.outcome = nullptr;
  pending.finished = nullptr;
}

}  // namespace server::sqlite
