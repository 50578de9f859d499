#pragma once

// The store's health as last seen by a thread that watches it, so /healthz
// and /metrics answer at once whatever the database does: a database that
// stalls shows as stale here, not as a stalled health check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/note_store.h"
#include "store/storage_gauge.h"

namespace server {

class StoreWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // How often the watcher asks, and how old its last good answer may be
  // before the database counts as unavailable.
  static constexpr std::chrono::seconds kInterval{1};
  static constexpr std::chrono::seconds kStale{3};
  // How often notes and stored bytes are counted (a scan of the notes).
  static constexpr std::chrono::seconds kCountInterval{15};

  // `store` and `storage` are borrowed and must outlive the watch.
  StoreWatch(WatchedStore& store, StorageGauge& storage) : store_(store), storage_(storage) {}

  // Pings the store, and counts its notes (and their bytes, under a cap)
  // when last counted kCountInterval ago. Blocks as long as the store does;
  // one thread calls it, every kInterval.
  void check(Clock::time_point now);

  // Why the service cannot serve at `now` ("database unavailable",
  // "storage full"), or nothing when it can. Never waits.
  std::optional<std::string_view> problem(Clock::time_point now) const;

  // Notes stored at the last count, if it succeeded.
  std::optional<std::int64_t> notes_stored() const;

 private:
  WatchedStore& store_;
  StorageGauge& storage_;
  std::atomic<Clock::rep> answered_at_{0};  // last successful ping; 0: none yet
  std::atomic<bool> answering_ = false;     // whether the last ping succeeded
  std::atomic<std::int64_t> notes_stored_{-1};
  Clock::time_point counted_at_{};
};

}  // namespace server
