#pragma once

// The serving connections: a few connections, each driven by a thread of
// its own in libpq's pipeline mode, taking statements from shared queues.
// A read is sent as soon as a thread takes it, behind those still running
// on its connection, so requests arriving together share round trips; each
// is followed by a sync point, which makes it a transaction of its own.
// Only a connection without writes in flight takes statements: a read never
// waits behind a group's commit (a flush of the log) while another
// connection could answer it; with every connection committing, reads wait
// for the first to finish.
//
// A job wakes one thread, the one that went idle last, and none while a
// thread woken earlier has yet to take the queue: work arriving together
// goes to one connection and shares its round trips, and the other threads
// sleep. Waking every idle thread for each job cost the service more CPU
// than the database spent on the statement.
//
// Durable writes are committed in groups: one transaction of writes is in
// flight at a time, a second only while the first takes unusually long
// (waiting on a row lock, say), and the writes queued meanwhile go out
// together as the next group (the statements, then one sync point), so that
// they share one flush of the log. A group's statements run in the order of
// the rows they lock, which keeps groups on different connections (and
// instances) from deadlocking. A group that fails is run again one write at
// a time: one failing never takes another's work with it. The statements are
// prepared once per connection, when it is made.
//
// No call here waits for the database: submit() queues, and the completion
// is told on a pipeline thread once the statement's transaction has
// committed (or failed). A connection found lost fails its statements as
// unavailable and is made again for the next ones.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "postgres.h"

namespace server::pg {

// A statement the serving connections prepare.
struct Prepared {
  const char* name;
  const char* sql;
  // A durable write, which may share its transaction with other writes.
  bool writes = false;
};

class Pipeline {
 public:
  using Clock = std::chrono::steady_clock;
  // Told a statement's rows, or why it failed; on a pipeline thread, or on
  // the caller's when the pipeline is stopping. It must not wait.
  using Completion = std::function<void(Result<Rows>)>;

  struct Settings {
    std::string uri;
    std::size_t connections = 1;
    // A statement still running this long past its deadline has its
    // connection dropped; also each statement's timeout on the server.
    std::chrono::milliseconds timeout{5000};
    std::span<const Prepared> statements;
    // Run on each new connection before it serves (blocking, on the
    // pipeline's thread): a failure drops it.
    std::function<Result<void>(Connection&)> on_connect;
  };

  explicit Pipeline(Settings settings);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // Fails what is queued or running as unavailable, and stops the threads.
  ~Pipeline();

  // Queues prepared statement `statement` (an index into the settings'
  // statements) with `params`. Not sent by `deadline`, it fails as
  // unavailable; still running then, it is cancelled and fails as
  // unavailable. `complete` is told exactly once. A write that locks an
  // existing row names it by `lock_key` (the note's ID): a group locks its
  // rows in the order of their keys, those without one first.
  void submit(std::size_t statement, Params params, Clock::time_point deadline, Completion complete,
              std::string lock_key = {});

 private:
  friend class Driver;

  struct Job {
    std::size_t statement = 0;
    Params params;
    Clock::time_point deadline;
    Completion complete;
    std::string lock_key;
  };

  // How a thread is woken for work: an eventfd of its own, so that a job
  // wakes one thread, not every idle one. Guarded by the mutex.
  struct Waker {
    int fd = -1;
    bool woken = false;                  // woken for work, and not yet back for it
    Clock::time_point committing_since;  // of its group, while in committing_
  };

  // What a thread takes from the queues at once.
  struct Taken {
    std::vector<Job> reads;    // to send, each alone
    std::vector<Job> writes;   // to send as one group
    std::vector<Job> expired;  // to fail: past their deadline, or stopping
    bool stopping = false;
    Clock::time_point next_deadline = Clock::time_point::max();  // of those left
  };
  // For a thread with `room` for more steps: up to that many reads and, if
  // fewer came, one group of writes; while `committing`, only what expired.
  // Lists `waker` to be woken for more work, or, committing, for the
  // deadline of the first job to come.
  Taken take(Waker& waker, std::size_t room, bool committing, Clock::time_point now);
  // Wakes a ready thread for the queued work, unless one is on its way;
  // with none ready, the watching ones. With the mutex held.
  void wake_for_work(Clock::time_point now);
  // Whether a group of writes may start now. With the mutex held.
  bool may_commit(Clock::time_point now) const;

  const Settings settings_;
  std::mutex mutex_;
  std::deque<Job> reads_;
  std::deque<Job> writes_;
  // Threads waiting for work, the last listed woken first: jobs arriving
  // together go to one connection and share its round trips, while the
  // other threads sleep.
  std::vector<Waker*> ready_;
  // Threads committing a group that know of no queued job's deadline.
  std::vector<Waker*> watching_;
  std::size_t woken_ = 0;           // threads woken for work and not yet back for it
  std::vector<Waker*> committing_;  // threads committing a group
  bool stopping_ = false;
  int stop_fd_ = -1;  // readable once stopping, for every thread, whatever it waits for
  std::vector<std::thread> threads_;
};

}  // namespace server::pg
