#include "platform/temporary_files.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace files {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kStopSignals) sigaddset(&set, signal_number);
  return set;
}

// One tracked path. `state` is the only thing a handler reads before the
// path: it sees a path only once it is whole.
struct Slot {
  enum State : int { kFree, kFilling, kReady };
  std::atomic<int> state = kFree;
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

// A run writes one output file; a few slots leave room to spare.
std::array<Slot, 4> slots;

void handle_stop_signal(int signal_number) {
  const int saved_errno = errno;
  remove_temporary_files();
  // The handler was installed to run once: the signal's action is the
  // default again. Raised while blocked here, it ends the process as soon as
  // it is unblocked.
  raise(signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  errno = saved_errno;
}

}  // namespace

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool track_temporary_file(std::string_view path) {
  if (path.empty() || path.size() >= PATH_MAX) return false;
  for (Slot& slot : slots) {
    int expected = Slot::kFree;
    if (!slot.state.compare_exchange_strong(expected, Slot::kFilling)) continue;
    std::memcpy(slot.path, path.data(), path.size());
    slot.path[path.size()] = '\0';
    slot.state.store(Slot::kReady);
    return true;
  }
  return false;
}

void untrack_temporary_file(std::string_view path) {
  for (Slot& slot : slots) {
    if (slot.state.load() == Slot::kReady && std::string_view(slot.path) == path) {
      slot.state.store(Slot::kFree);
      return;
    }
  }
}

void remove_temporary_files() noexcept {
  for (Slot& slot : slots) {
    if (slot.state.load() == Slot::kReady) unlink(slot.path);
  }
}

void remove_temporary_files_on_stop_signals() {
  for (const int signal_number : kStopSignals) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;  // ignored by the parent (nohup, a background job): stays ignored
    }
    struct sigaction action {};
    action.sa_handler = handle_stop_signal;
    // No other stop signal interrupts the removal; the handler runs once.
    action.sa_mask = stop_signal_set();
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace files
