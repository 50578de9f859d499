#pragma once

#include <chrono>
#include <cstdint>

namespace server {

// Where the service reads the current time, as Unix seconds. Expiry depends
// only on this, so tests can move time without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in whole seconds since the Unix epoch.
  virtual std::int64_t now() const = 0;
};

// The system's wall clock, shifted by a fixed number of seconds (zero in
// normal use; tests start the server in the future to see notes expire).
class SystemClock final : public Clock {
 public:
  // A clock `offset_seconds` ahead of the system's (behind when negative).
  explicit SystemClock(std::int64_t offset_seconds = 0) : offset_(offset_seconds) {}

  std::int64_t now() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count() + offset_;
  }

 private:
  std::int64_t offset_;
};

}  // namespace server
