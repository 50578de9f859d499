#pragma once

// One writer thread per store: every write waiting when it becomes free runs
// in one transaction with one sync to disk (group commit), each in its own
// savepoint so that one failing write fails only its own request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"
#include "sqlite.h"

namespace server::sqlite {

// What a write did to note content: erased content is checkpointed out of
// the write-ahead log at most kCheckpointDelay after its group commits.
enum class Effect { kept, erased };

// A write: runs inside the group's transaction, and may run again in a later
// one when another write's failure aborted the transaction around it.
using Write = std::function<Result<Effect>(Database&)>;

// How long erased content may stay in the database files after its erasing
// write is answered. A checkpoint syncs the main file and empties the log
// (three syncs where a group takes one), so the erasures of many groups
// share one.
constexpr std::chrono::milliseconds kCheckpointDelay{100};

// How long writes that no caller waits for (the counts of views of notes
// without a view limit) gather before their group runs, when no waiting write
// starts one sooner: a stream of views then costs a few syncs a second
// instead of one for every few views.
constexpr std::chrono::milliseconds kPostedDelay{20};

class GroupWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes through `db`; `after_group` learns of every group's end, and
  // whether it reached the disk.
  GroupWriter(Database db, std::function<void(bool committed)> after_group);
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;
  // Commits the writes still queued, then stops the thread.
  ~GroupWriter();

  // Runs `write` in the next group and returns once that group is on disk:
  // its own failure, or the commit's. For callers that may wait.
  //
  // A write not begun by `deadline` (by default the database's busy timeout
  // from now), because the groups before it or another process's lock held
  // it up, fails as unavailable without being run.
  Result<void> commit(Write write, std::optional<Clock::time_point> deadline = std::nullopt);
  // Runs `write` in the next group without waiting for it: `then` learns
  // what commit() would have returned, on the writer's thread once the
  // group has ended. It must neither throw nor wait for this writer.
  void commit_then(Write write, std::function<void(Result<void>)> then,
                   std::optional<Clock::time_point> deadline = std::nullopt);
  // Queues `write` for a group that runs within kPostedDelay, without
  // waiting for it; its failure is dropped, as is the write when not begun
  // within the busy timeout. For writes that may be lost in a crash.
  void post(Write write);
  // Writes waiting for the next group.
  std::size_t queued();

 private:
  struct Pending {
    Write write;
    // Where the waiting caller wants the outcome; null for posted writes.
    Result<void>* outcome = nullptr;
    bool* finished = nullptr;
    std::function<void(Result<void>)> then;  // for commit_then()
    // When the write fails unless begun.
    std::optional<Clock::time_point> deadline;
  };
  // Tells the caller of `pending` its outcome before its group ends.
  void tell(Pending& pending, Result<void> outcome);
  // `deadline`, or the busy timeout from now.
  Clock::time_point deadline_or_default(std::optional<Clock::time_point> deadline) const;

  void run(std::stop_token stop);
  // Runs one group to its end and fills in every outcome; whether it erased
  // note content.
  bool run_group(std::deque<Pending>& group);

  Database db_;
  std::function<void(bool committed)> after_group_;
  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::condition_variable done_;
  std::deque<Pending> queue_;
  std::size_t waiting_ = 0;  // queued writes whose callers wait, or will be told
  std::chrono::steady_clock::time_point posted_due_;  // when queued posted writes must run
  std::jthread thread_;  // last: started after, and stopped before, the rest
};

}  // namespace server::sqlite
