#pragma once

// How work reaches one SQLite database: writes through the one group writer,
// reads through the readers' snapshots (or through the writer, for an
// in-memory database, which lives in the writer's connection alone), each
// within the store's timeout of reaching it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "group_writer.h"
#include "reader_pool.h"
#include "sqlite.h"

namespace server::sqlite {

// Readers open at most. A read holds its reader only for one short snapshot
// read of cached pages or the disk, and a read finding none free is queued
// rather than waited for, so the number need only cover the reads running
// at once on this machine's cores plus a few waiting on the disk; each
// reader costs its own page cache.
constexpr std::size_t kReaders = 4;

class Connections {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes through `writer`, telling `after_group` of every group's end;
  // reads through up to kReaders connections to `readers_path`, or through
  // the writer when there is none.
  Connections(Database writer, std::optional<std::string> readers_path,
              std::chrono::milliseconds timeout, std::function<void(bool committed)> after_group)
      : path_(std::move(readers_path)),
        timeout_(timeout),
        writer_(std::move(writer), std::move(after_group)) {
    if (path_) readers_.emplace(*path_, kReaders, timeout);
  }

  // When a request reaching the store now must have its answer from the
  // database: the whole of its waits, for readers, the writer's groups and
  // other processes' locks, ends by then.
  Clock::time_point deadline() const { return Clock::now() + timeout_; }

  // The database file; none for an in-memory database.
  const std::optional<std::string>& path() const { return path_; }

  GroupWriter& writer() { return writer_; }
  // None for an in-memory database.
  ReaderPool* readers() { return readers_ ? &*readers_ : nullptr; }

  // Runs `work(db, effect)` in the next group, which may run it again after
  // another write's failure; answers once the group is on disk, or fails
  // when not begun by `deadline` (by default the timeout from now). For
  // callers that may wait.
  template <class Work>
  std::invoke_result_t<Work, Database&, Effect&> write(
      Work work, std::optional<Clock::time_point> deadline = std::nullopt);

  // As write(), without waiting: `done` learns what write() would have
  // returned, on the writer's thread once the group has ended (or at once
  // when the write could not begin in time).
  template <class Work>
  void write_then(Work work,
                  std::function<void(std::invoke_result_t<Work, Database&, Effect&>)> done,
                  Clock::time_point deadline);

  // Runs `work(db)` on a reader's snapshot and waits for it. For callers
  // that may wait.
  template <class Work>
  std::invoke_result_t<Work, Database&> read(Work work);

 private:
  const std::optional<std::string> path_;
  const std::chrono::milliseconds timeout_;
  std::optional<ReaderPool> readers_;
  GroupWriter writer_;  // last: its thread stops before the rest goes
};

template <class Work>
std::invoke_result_t<Work, Database&, Effect&> Connections::write(
    Work work, std::optional<Clock::time_point> deadline) {
  using Outcome = std::invoke_result_t<Work, Database&, Effect&>;
  std::optional<Outcome> outcome;
  auto done = writer_.commit(
      [&](Database& db) -> Result<Effect> {
        Effect effect = Effect::kept;
        outcome = work(db, effect);
        if (!*outcome) return fail(outcome->error());
        return effect;
      },
      deadline);
  if (!done) return fail(done.error());
  return std::move(*outcome);
}

template <class Work>
void Connections::write_then(
    Work work, std::function<void(std::invoke_result_t<Work, Database&, Effect&>)> done,
    Clock::time_point deadline) {
  using Outcome = std::invoke_result_t<Work, Database&, Effect&>;
  // What the work found, told once its group is on disk.
  auto outcome = std::make_shared<std::optional<Outcome>>();
  writer_.commit_then(
      [work = std::move(work), outcome](Database& db) -> Result<Effect> {
        Effect effect = Effect::kept;
        *outcome = work(db, effect);
        if (!**outcome) return fail((*outcome)->error());
        return effect;
      },
      [outcome, done = std::move(done)](Result<void> committed) {
        if (!committed) return done(fail(std::move(committed.error())));
        done(std::move(**outcome));
      },
      deadline);
}

template <class Work>
std::invoke_result_t<Work, Database&> Connections::read(Work work) {
  using Outcome = std::invoke_result_t<Work, Database&>;
  if (!readers_) return write([&](Database& db, Effect&) { return work(db); });
  // Held by the read too, which may still be ending when the waiter has gone.
  auto told = std::make_shared<std::promise<Outcome>>();
  auto outcome = told->get_future();
  readers_->run(
      [&work, told](Result<Database*> db) {
        told->set_value([&]() -> Outcome {
          if (!db) return fail(std::move(db.error()));
          auto snapshot = Snapshot::begin(**db);
          if (!snapshot) return fail(std::move(snapshot.error()));
          return work(**db);
        }());
      },
      deadline());
  return outcome.get();
}

}  // namespace server::sqlite
