#pragma once

// Temporary files that must not outlive the process, however it ends: with an
// error (their owners remove them), at once on running out of memory, or by a
// stopping signal. Their paths are copied into storage set aside in advance,
// so that removing them allocates nothing and is safe in a signal handler.

#include <signal.h>

#include <string_view>

namespace files {

// Keeps SIGINT, SIGTERM and SIGHUP blocked in the calling thread while it
// lives, so that a file is never created without being tracked.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Remembers `path` for remove_temporary_files(); false when it cannot be kept
// (too long, or too many at once).
bool track_temporary_file(std::string_view path);

// Forgets `path` once its owner has removed or renamed it.
void untrack_temporary_file(std::string_view path);

// Unlinks every tracked file. Async-signal-safe: no allocation, no lock.
void remove_temporary_files() noexcept;

// For SIGINT, SIGTERM and SIGHUP, unless the process was started ignoring
// them: a handler that removes the tracked files, then ends the process by
// the same signal with its default action, as it would have ended without.
void remove_temporary_files_on_stop_signals();

}  // namespace files
