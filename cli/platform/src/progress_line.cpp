/*
 * Redraws one terminal line over itself while a transfer runs. update() passes three gates,
 * enabled, quiet start and least interval, then formats into a fixed buffer and hands the text to
 * the given writer. It also sets shown_, which is what makes the destructor send the erase
 * sequence. The rate is an average since construction, so the object should be built as the
 * transfer starts.
 */
#include "progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace http {

namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kLeastInterval = std::chrono::milliseconds(200);
constexpr std::string_view kEraseLine = "\r\x1b[K";

// The display is a courtesy: a failed write leaves nothing to report.
void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ProgressLine::ProgressLine(bool enabled, Now now, Write write)
    : enabled_(enabled), now_(std::move(now)), write_(std::move(write)), began_(now_()) {}

ProgressLine ProgressLine::on_standard_error() {
  return ProgressLine(isatty(STDERR_FILENO) == 1, &Clock::now, &write_standard_error);
}

ProgressLine::~ProgressLine() {
  if (shown_) write_(kEraseLine);
}

void ProgressLine::update(std::string_view what, std::uint64_t done, std::uint64_t total) {
  if (!enabled_) return;
  const auto now = now_();
  // Also keeps the elapsed time at one second or more, so the rate below never divides by zero.
  if (now - began_ < kQuietStart) return;
  // last_ holds no real time until something is shown, so the first update past the quiet start
  // skips this check.
  if (shown_ && now - last_ < kLeastInterval) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - began_).count();
  constexpr double kMiB = 1024.0 * 1024.0;
  const double done_mib = static_cast<double>(done) / kMiB;
  const int what_length = static_cast<int>(std::min<std::size_t>(what.size(), 64));
  char line[160];
  const int length =
      total > 0 ? std::snprintf(line, sizeof line, "%s%.*s %.1f of %.1f MiB, %.1f MiB/s",
                                kEraseLine.data(), what_length, what.data(), done_mib,
                                static_cast<double>(total) / kMiB, done_mib / seconds)
                : std::snprintf(line, sizeof line, "%s%.*s %.1f MiB, %.1f MiB/s", kEraseLine.data(),
                                what_length, what.data(), done_mib, done_mib / seconds);
  if (length > 0) {
    // snprintf returns the length it wanted, so the view stops at the 159 characters that fit.
    write_(std::string_view(
        line, std::min<std::size_t>(sizeof line - 1, static_cast<std::size_t>(length))));
  }
  shown_ = true;
}

}  // namespace http
