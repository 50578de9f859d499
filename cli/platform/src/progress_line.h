#pragma once

// The one-line progress display of long transfers: nothing during the first
// second, then at most five updates a second, erased when the transfer ends.
// The clock and the output are given, so that its timing is tested without
// waiting and its text without a terminal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace http {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Write = std::function<void(std::string_view)>;

  // Shows nothing unless `enabled`; the first second counts from now().
  ProgressLine(bool enabled, Now now, Write write);
  // Shown on standard error when it is a terminal, timed by the steady clock.
  static ProgressLine on_standard_error();

  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ProgressLine(ProgressLine&&) = default;
  // Leaves the output as it was before the first update.
  ~ProgressLine();

  // Shows `done` of `total` bytes (0: unknown) moving in one direction.
  void update(std::string_view what, std::uint64_t done, std::uint64_t total);

 private:
  bool enabled_;
  Now now_;
  Write write_;
  Clock::time_point began_;
  Clock::time_point last_{};
  bool shown_ = false;
};

}  // namespace http
