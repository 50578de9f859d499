#pragma once

// What the service knows of its room to store: the bytes of notes stored,
// against an optional cap, and whether the database's disk was found full
// lately. Shared by the threads answering requests and the one watching the
// store.
//
// A note's bytes are reserved before its insert and count against the cap
// from then on, so that creates arriving together cannot all pass a check
// made before any of them is stored: the check and the reservation are one
// step, and the stored total never passes the cap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace server {

class StorageGauge {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a full disk is believed full after a write found it so, unless
  // a write succeeds sooner; past it writes are tried again.
  static constexpr std::chrono::seconds kFullDiskMemory{30};

  explicit StorageGauge(std::optional<std::int64_t> cap = std::nullopt) : cap_(cap) {}

  // Bytes held for one note on its way into the store: given back when
  // dropped, unless stored() says the note was stored.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept
        : gauge_(std::exchange(other.gauge_, nullptr)), bytes_(other.bytes_) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        if (gauge_) gauge_->release(bytes_);
        gauge_ = std::exchange(other.gauge_, nullptr);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Reservation() {
      if (gauge_) gauge_->release(bytes_);
    }
    // The note is stored: its bytes count as stored from now on.
    void stored() {
      if (gauge_) std::exchange(gauge_, nullptr)->settle(bytes_);
    }

   private:
    friend class StorageGauge;
    Reservation(StorageGauge* gauge, std::int64_t bytes) : gauge_(gauge), bytes_(bytes) {}
    StorageGauge* gauge_ = nullptr;
    std::int64_t bytes_ = 0;
  };

  // Whether stored bytes are tracked at all (only a cap needs them).
  bool capped() const { return cap_.has_value(); }

  // Holds `bytes` for a note about to be stored, if they fit under the cap
  // beside what is stored and what other notes hold; none when they do not.
  std::optional<Reservation> reserve(std::int64_t bytes) {
    if (!cap_) return Reservation();
    std::lock_guard lock(mutex_);
    if (stored_ + reserved_ + bytes > *cap_) return std::nullopt;
    reserved_ += bytes;
    return Reservation(this, bytes);
  }

  // The store's own count is about to be read: notes stored from now on
  // are added to what it finds, since it may have been read before them.
  void begin_count() {
    std::lock_guard lock(mutex_);
    counting_ = true;
    stored_since_count_ = 0;
  }

  // The store's own count, read after begin_count(), which also takes in
  // erasures and other instances. Reservations in flight stay as they are.
  void set_stored(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    stored_ = bytes + std::exchange(stored_since_count_, 0);
    counting_ = false;
    stored_seen_.store(stored_, std::memory_order_relaxed);
  }

  // A write at `now` found the disk full, or (`full` false) succeeded.
  void note_disk(bool full, Clock::time_point now) {
    full_until_.store(full ? (now + kFullDiskMemory).time_since_epoch().count() : 0,
                      std::memory_order_relaxed);
  }

  // Whether nothing more can be stored at `now`: the cap is reached or the
  // disk was found full lately.
  bool full(Clock::time_point now) const {
    return (cap_ && stored_seen_.load(std::memory_order_relaxed) >= *cap_) ||
           now.time_since_epoch().count() < full_until_.load(std::memory_order_relaxed);
  }

 private:
  void release(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
  }
  void settle(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    stored_ += bytes;
    if (counting_) stored_since_count_ += bytes;
    stored_seen_.store(stored_, std::memory_order_relaxed);
  }

  std::optional<std::int64_t> cap_;
  std::mutex mutex_;
  std::int64_t stored_ = 0;
  std::int64_t reserved_ = 0;
  // Stored by this instance since begin_count(): perhaps in the count
  // being read, perhaps not, so counted again rather than missed.
  std::int64_t stored_since_count_ = 0;
  bool counting_ = false;                      // between begin_count() and set_stored()
  std::atomic<std::int64_t> stored_seen_ = 0;  // stored_, read without the lock
  std::atomic<Clock::rep> full_until_ = 0;
};

}  // namespace server
