#include "pipeline.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "store/store_errors.h"

namespace server::pg {

namespace {

// Steps (a statement, or a group of writes) a connection has sent and not
// yet seen the end of, at most: enough to fill round trips, few enough that
// one slow statement holds back little behind it.
constexpr std::size_t kMostInFlight = 64;
// Writes in one group, at most: its row locks are held until it commits.
constexpr std::size_t kMostInGroup = 32;
// Groups committing at once, at most: the writes queued meanwhile wait for
// one to end and go out together. Each commit costs the database a flush
// of its log and bookkeeping of its own, so fewer, larger groups leave it
// far more CPU: on two cores, creates and limited views more than doubled
// against a group on every connection, and instances sharing a database
// each add their own groups. A second group starts only while the first
// has been committing for longer than kSlowGroup, far longer than a flush
// takes, so that one waiting on a row lock held elsewhere does not hold up
// every write.
constexpr std::size_t kMostCommitting = 2;
constexpr auto kSlowGroup = std::chrono::milliseconds(20);

void complete_with(Pipeline::Completion& complete, Result<Rows> outcome) {
  auto told = std::move(complete);
  told(std::move(outcome));
}

void wake(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void drain(int fd) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

}  // namespace

// One connection and the thread that drives it.
class Driver {
 public:
  using Clock = Pipeline::Clock;

  explicit Driver(Pipeline& pipeline) : pipeline_(pipeline) {
    waker_.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Driver() { ::close(waker_.fd); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  void run();

 private:
  struct Sending {
    Pipeline::Job job;
    std::optional<Result<Rows>> outcome;
    bool answered = false;  // told already: past its deadline
  };
  // What was sent up to one sync point, one transaction: one statement, a
  // group of writes, or (with no jobs) the statements prepared.
  struct Sent {
    std::vector<Sending> jobs;
    bool grouped = false;
    bool writes = false;
    std::size_t query = 0;        // the query whose results come next
    std::optional<Error> failed;  // the first failure of any of its queries

    // The job query `index` runs; none for a Prepare.
    Sending* job_of(std::size_t index) { return index < jobs.size() ? &jobs[index] : nullptr; }
    bool overdue() const {
      return std::any_of(jobs.begin(), jobs.end(), [](const auto& s) { return s.answered; });
    }
  };

  std::size_t room() const { return kMostInFlight - std::min(kMostInFlight, sent_.size()); }
  Result<void> connect(Clock::time_point deadline);
  // A step of one statement, and one of a group of writes (one alone).
  static Sent alone(Pipeline::Job job, bool writes);
  static Sent group(std::vector<Pipeline::Job> jobs);
  // Sends the statements of `step`, then a sync point.
  void send(Sent step);
  void flush();
  void read();
  // The front step's sync point came: its transaction has ended.
  void finish_front();
  void enforce_deadlines(Clock::time_point now);
  // Drops the connection; every statement on it not yet told fails with `error`.
  void drop(const Error& error);
  void wait(Clock::time_point until);

  Pipeline& pipeline_;
  Pipeline::Waker waker_;
  std::unique_ptr<Connection> connection_;
  std::deque<Sent> sent_;
  std::size_t writes_in_flight_ = 0;               // steps of writes among sent_
  bool mid_query_ = false;                         // a result came, and its query's end not yet
  bool writing_ = false;                           // output is queued in libpq for the socket
  std::optional<Clock::time_point> cancelled_at_;  // the running step's, if cancelled
  Clock::time_point next_deadline_ = Clock::time_point::max();  // of the queues
};

void Driver::run() {
  for (;;) {
    const Clock::time_point now = Clock::now();
    Pipeline::Taken taken = pipeline_.take(waker_, room(), writes_in_flight_ > 0, now);
    next_deadline_ = taken.next_deadline;
    for (auto& job : taken.expired) {
      complete_with(
          job.complete,
          fail(unavailable_error(taken.stopping ? "the service is stopping"
                                                : "database: the request waited too long")));
    }
    if (taken.stopping) {
      drop(unavailable_error("the service is stopping"));
      return;
    }
    if ((!taken.reads.empty() || !taken.writes.empty()) && !connection_) {
      auto earliest = Clock::time_point::max();
      for (const auto* jobs : {&taken.reads, &taken.writes}) {
        for (const auto& job : *jobs) earliest = std::min(earliest, job.deadline);
      }
      if (auto made = connect(earliest); !made) {
        for (auto* jobs : {&taken.reads, &taken.writes}) {
          for (auto& job : *jobs) complete_with(job.complete, fail(made.error()));
        }
        continue;
      }
    }
    for (auto& job : taken.reads) send(alone(std::move(job), false));
    if (!taken.writes.empty()) send(group(std::move(taken.writes)));
    flush();
    enforce_deadlines(Clock::now());
    Clock::time_point until = next_deadline_;
    for (const Sent& sent : sent_) {
      for (const Sending& sending : sent.jobs) {
        if (!sending.answered) until = std::min(until, sending.job.deadline);
      }
    }
    if (cancelled_at_) until = std::min(until, *cancelled_at_ + pipeline_.settings_.timeout);
    wait(until);
  }
}

Result<void> Driver::connect(Clock::time_point deadline) {
  const Pipeline::Settings& settings = pipeline_.settings_;
  auto made = Connection::connect(settings.uri, settings.timeout, deadline);
  if (!made) return fail(made.error());
  if (settings.on_connect) {
    if (auto ready = settings.on_connect(*made); !ready) return fail(ready.error());
  }
  PGconn* raw = made->raw();
  if (PQsetnonblocking(raw, 1) != 0 || PQenterPipelineMode(raw) != 1) {
    return fail(unavailable_error("database: " + std::string(PQerrorMessage(raw))));
  }
  connection_ = std::make_unique<Connection>(std::move(*made));
  // Prepared in the pipeline, ahead of the first statements that use them.
  for (const Prepared& statement : settings.statements) {
    if (PQsendPrepare(raw, statement.name, statement.sql, 0, nullptr) == 0) break;
  }
  sent_.push_back(Sent{});
  if (PQpipelineSync(raw) == 0) {
    drop(unavailable_error("database: " + std::string(PQerrorMessage(raw))));
    return fail(unavailable_error("database: the new connection was lost"));
  }
  return {};
}

Driver::Sent Driver::alone(Pipeline::Job job, bool writes) {
  Sent step{.jobs = {}, .grouped = false, .writes = writes, .query = 0, .failed = {}};
  step.jobs.push_back(Sending{.job = std::move(job), .outcome = std::nullopt, .answered = false});
  return step;
}

Driver::Sent Driver::group(std::vector<Pipeline::Job> jobs) {
  if (jobs.size() == 1) return alone(std::move(jobs.front()), true);
  // Every group locks rows in one order, their keys' bytes (as COLLATE "C"
  // sorts): none waits on another in a circle.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const auto& a, const auto& b) { return a.lock_key < b.lock_key; });
  Sent step{.jobs = {}, .grouped = true, .writes = true, .query = 0, .failed = {}};
  step.jobs.reserve(jobs.size());
  for (auto& job : jobs) {
    step.jobs.push_back(Sending{.job = std::move(job), .outcome = std::nullopt, .answered = false});
  }
  return step;
}

void Driver::send(Sent step) {
  if (!connection_) {
    for (Sending& sending : step.jobs) {
      complete_with(sending.job.complete,
                    fail(unavailable_error("database: the connection was lost")));
    }
    return;
  }
  PGconn* raw = connection_->raw();
  // Without a BEGIN, the statements up to the sync point are one
  // transaction, committed there, or rolled back whole when one fails.
  bool sent = true;
  for (const Sending& sending : step.jobs) {
    const Prepared& statement = pipeline_.settings_.statements[sending.job.statement];
    const Params& params = sending.job.params;
    sent = sent && PQsendQueryPrepared(raw, statement.name, params.count(), params.values(),
                                       params.lengths(), params.formats(), 1) == 1;
  }
  sent = sent && PQpipelineSync(raw) == 1;
  if (step.writes) ++writes_in_flight_;
  sent_.push_back(std::move(step));
  if (!sent) drop(unavailable_error("database: " + std::string(PQerrorMessage(raw))));
}

void Driver::flush() {
  if (!connection_) return;
  const int left = PQflush(connection_->raw());
  if (left < 0) {
    drop(unavailable_error("database: " + std::string(PQerrorMessage(connection_->raw()))));
    return;
  }
  writing_ = left == 1;
}

void Driver::read() {
  PGconn* raw = connection_->raw();
  if (PQconsumeInput(raw) == 0) {
    drop(unavailable_error("database: " + std::string(PQerrorMessage(raw))));
    return;
  }
  // Parsed even while idle: a message the server sent outside any
  // statement (a session ended by it) goes to the notice log.
  (void)PQisBusy(raw);
  while (!sent_.empty() && PQisBusy(raw) == 0) {
    PGresult* result = PQgetResult(raw);
    if (result == nullptr) {
      // A NULL ends one query's results; one with no result before it
      // means nothing more has come yet.
      if (!mid_query_) break;
      mid_query_ = false;
      ++sent_.front().query;
      continue;
    }
    Rows rows(result);
    if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
      finish_front();
      if (!connection_) return;
      continue;
    }
    mid_query_ = true;
    Sent& front = sent_.front();
    auto outcome = connection_->checked(std::move(rows));
    if (!outcome && !front.failed) front.failed = outcome.error();
    // The first failure is the statement's; a result after it says no more.
    Sending* sending = front.job_of(front.query);
    if (sending && (!sending->outcome || *sending->outcome)) sending->outcome = std::move(outcome);
  }
  if (PQstatus(raw) != CONNECTION_OK) {
    drop(unavailable_error("database: " + std::string(PQerrorMessage(raw))));
  }
}

void Driver::finish_front() {
  Sent front = std::move(sent_.front());
  sent_.pop_front();
  cancelled_at_.reset();
  if (front.writes) --writes_in_flight_;
  if (front.jobs.empty()) {
    // The statements were prepared, or this connection cannot serve.
    if (front.failed) drop(*front.failed);
    return;
  }
  if (front.grouped && front.failed) {
    // Rolled back whole: each write runs again alone, to its own outcome.
    for (Sending& sending : front.jobs) {
      if (!sending.answered) send(alone(std::move(sending.job), true));
    }
    return;
  }
  for (Sending& sending : front.jobs) {
    if (sending.answered) continue;
    if (!sending.outcome) {
      sending.outcome = fail(make_error("database: a statement gave no result"));
    }
    complete_with(sending.job.complete, std::move(*sending.outcome));
  }
}

void Driver::enforce_deadlines(Clock::time_point now) {
  if (!connection_) return;
  for (Sent& sent : sent_) {
    for (Sending& sending : sent.jobs) {
      if (sending.answered || sending.job.deadline > now) continue;
      sending.answered = true;
      complete_with(sending.job.complete,
                    fail(unavailable_error("database: the command took too long")));
    }
  }
  // The step running now, if a statement of it is past its deadline, is
  // cancelled once (a group's other writes then run again alone); a
  // connection that still does not move is given up.
  if (sent_.empty() || !sent_.front().overdue()) return;
  if (!cancelled_at_) {
    cancelled_at_ = now;
    std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel(PQgetCancel(connection_->raw()),
                                                          &PQfreeCancel);
    char reason[256];
    if (!cancel || PQcancel(cancel.get(), reason, sizeof reason) == 0) {
      drop(unavailable_error("database: the command took too long"));
    }
  } else if (now >= *cancelled_at_ + pipeline_.settings_.timeout) {
    drop(unavailable_error("database: a cancelled command did not end"));
  }
}

void Driver::drop(const Error& error) {
  Error lost = is_unavailable(error) ? error : unavailable_error(error.message);
  for (Sent& sent : sent_) {
    for (Sending& sending : sent.jobs) {
      if (!sending.answered) complete_with(sending.job.complete, fail(lost));
    }
  }
  sent_.clear();
  connection_.reset();
  writes_in_flight_ = 0;
  mid_query_ = false;
  writing_ = false;
  cancelled_at_.reset();
}

void Driver::wait(Clock::time_point until) {
  pollfd ready[3];
  nfds_t count = 0;
  ready[count++] = {.fd = pipeline_.stop_fd_, .events = POLLIN, .revents = 0};
  ready[count++] = {.fd = waker_.fd, .events = POLLIN, .revents = 0};
  const int socket = connection_ ? connection_->socket() : -1;
  if (socket >= 0) {
    ready[count++] = {.fd = socket,
                      .events = static_cast<short>(POLLIN | (writing_ ? POLLOUT : 0)),
                      .revents = 0};
  }
  int wait_ms = -1;
  if (until != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }
  const int found = ::poll(ready, count, wait_ms);
  if (found <= 0) return;
  if (ready[1].revents & POLLIN) drain(waker_.fd);
  if (socket < 0) return;
  const pollfd& on_socket = ready[count - 1];
  if (on_socket.revents & POLLOUT) flush();
  if (connection_ && (on_socket.revents & (POLLIN | POLLERR | POLLHUP))) read();
}

Pipeline::Pipeline(Settings settings) : settings_(std::move(settings)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (std::size_t i = 0; i < std::max<std::size_t>(settings_.connections, 1); ++i) {
    threads_.emplace_back([this] { Driver(*this).run(); });
  }
}

Pipeline::~Pipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake(stop_fd_);
  }
  for (auto& thread : threads_) thread.join();
  ::close(stop_fd_);
}

void Pipeline::submit(std::size_t statement, Params params, Clock::time_point deadline,
                      Completion complete, std::string lock_key) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      auto& queue = settings_.statements[statement].writes ? writes_ : reads_;
      queue.push_back(Job{.statement = statement,
                          .params = std::move(params),
                          .deadline = deadline,
                          .complete = std::move(complete),
                          .lock_key = std::move(lock_key)});
      wake_for_work(Clock::now());
      return;
    }
  }
  complete_with(complete, fail(unavailable_error("the service is stopping")));
}

bool Pipeline::may_commit(Clock::time_point now) const {
  return committing_.size() < kMostCommitting &&
         std::all_of(committing_.begin(), committing_.end(),
                     [now](const Waker* w) { return now - w->committing_since >= kSlowGroup; });
}

void Pipeline::wake_for_work(Clock::time_point now) {
  if (woken_ > 0) return;  // it takes every job queued by then
  // Writes alone wait while a group commits (see kSlowGroup).
  const bool takeable = !reads_.empty() || may_commit(now);
  if (takeable && !ready_.empty()) {
    Waker* waker = ready_.back();
    ready_.pop_back();
    waker->woken = true;
    ++woken_;
    wake(waker->fd);
    return;
  }
  // The work waits for a connection to finish: meanwhile those committing
  // that know no deadline learn this one's, so that it still fails on time.
  for (Waker* waker : watching_) wake(waker->fd);
  watching_.clear();
}

Pipeline::Taken Pipeline::take(Waker& waker, std::size_t room, bool committing,
                               Clock::time_point now) {
  // A connection committing a group takes nothing new (see pipeline.h).
  const std::size_t most = committing ? 0 : room;
  Taken taken;
  std::lock_guard lock(mutex_);
  if (waker.woken) {
    waker.woken = false;
    --woken_;
  }
  std::erase(ready_, &waker);
  std::erase(watching_, &waker);
  if (!committing) std::erase(committing_, &waker);
  for (std::deque<Job>* jobs : {&reads_, &writes_}) {
    if (stopping_) {
      taken.stopping = true;
      taken.expired.insert(taken.expired.end(), std::make_move_iterator(jobs->begin()),
                           std::make_move_iterator(jobs->end()));
      jobs->clear();
      continue;
    }
    while (!jobs->empty() && jobs->front().deadline <= now) {
      taken.expired.push_back(std::move(jobs->front()));
      jobs->pop_front();
    }
  }
  if (taken.stopping) return taken;
  const auto move_from = [](std::deque<Job>& jobs, std::vector<Job>& into, std::size_t up_to) {
    while (!jobs.empty() && into.size() < up_to) {
      into.push_back(std::move(jobs.front()));
      jobs.pop_front();
    }
  };
  move_from(reads_, taken.reads, most);
  if (taken.reads.size() < most && may_commit(now)) {
    move_from(writes_, taken.writes, kMostInGroup);
    if (!taken.writes.empty()) {
      waker.committing_since = now;
      committing_.push_back(&waker);
    }
  }
  for (const std::deque<Job>* jobs : {&reads_, &writes_}) {
    if (!jobs->empty()) taken.next_deadline = std::min(taken.next_deadline, jobs->front().deadline);
  }
  // Writes held back by this thread's group are handed on once it is slow.
  if (committing && !writes_.empty() && committing_.size() < kMostCommitting) {
    const Clock::time_point slow = waker.committing_since + kSlowGroup;
    if (slow > now) taken.next_deadline = std::min(taken.next_deadline, slow);
  }
  if (taken.reads.size() < most && taken.writes.empty()) {
    ready_.push_back(&waker);
  } else if (taken.next_deadline == Clock::time_point::max()) {
    watching_.push_back(&waker);
  }
  // What this thread left, another takes.
  if (!reads_.empty() || !writes_.empty()) wake_for_work(now);
  return taken;
}

}  // namespace server::pg
