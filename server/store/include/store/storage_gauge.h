#pragma once

// What the service knows of its room to store: the bytes of notes stored,
// against an optional cap, and whether the database's disk was found full
// lately. Shared by the threads answering requests and the one watching the
// store, hence atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace server {

class StorageGauge {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a full disk is believed full after a write found it so, unless
  // a write succeeds sooner; past it writes are tried again.
  static constexpr std::chrono::seconds kFullDiskMemory{30};

  explicit StorageGauge(std::optional<std::int64_t> cap = std::nullopt) : cap_(cap) {}

  // Whether stored bytes are tracked at all (only a cap needs them).
  bool capped() const { return cap_.has_value(); }

  // Whether `bytes` more still fit under the cap.
  bool has_room_for(std::int64_t bytes) const {
    return !cap_ || stored_.load(std::memory_order_relaxed) + bytes <= *cap_;
  }

  // A note of `bytes` was stored by this instance.
  void add(std::int64_t bytes) { stored_.fetch_add(bytes, std::memory_order_relaxed); }

  // The store's own count, which also takes in erasures and other instances.
  void set_stored(std::int64_t bytes) { stored_.store(bytes, std::memory_order_relaxed); }

  // A write at `now` found the disk full, or (`full` false) succeeded.
  void note_disk(bool full, Clock::time_point now) {
    full_until_.store(full ? (now + kFullDiskMemory).time_since_epoch().count() : 0,
                      std::memory_order_relaxed);
  }

  // Whether nothing more can be stored at `now`: the cap is reached or the
  // disk was found full lately.
  bool full(Clock::time_point now) const {
    return (cap_ && stored_.load(std::memory_order_relaxed) >= *cap_) ||
           now.time_since_epoch().count() < full_until_.load(std::memory_order_relaxed);
  }

 private:
  std::optional<std::int64_t> cap_;
  std::atomic<std::int64_t> stored_ = 0;
  std::atomic<Clock::rep> full_until_ = 0;
};

}  // namespace server
