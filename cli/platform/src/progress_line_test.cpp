/*
 * Drives ProgressLine by a hand-moved clock and a string in place of the terminal, so nothing
 * waits and the exact bytes can be compared. Display serves the cases about updates; the cases
 * about the destructor build their line in an inner block, because the erase is written only when
 * the line is destroyed.
 */
#include "progress_line.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::chrono_literals;

// A progress line on a clock the test moves, writing into `shown`.
struct Display {
  ProgressLine::Clock::time_point now{};
  std::string shown;
  // Declared last: its constructor calls now() at once, and its destructor may still append to
  // `shown`. The lambdas hold `this`, so a Display must stay where it was built.
  ProgressLine line{true, [this] { return now; }, [this](std::string_view text) { shown += text; }};
};

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ProgressLine, StaysQuietForTheFirstSecondThenShowsBytesAndRate) {
  Display display;
  display.now += 999ms;
  display.line.update("Downloading", kMiB, 4 * kMiB);
  EXPECT_EQ(display.shown, "");

  display.now += 1001ms;  // two seconds in
  // 3 MiB over 2 s gives 1.5 MiB/s; the update dropped at 999 ms has no part in the rate.
  display.line.update("Downloading", 3 * kMiB, 4 * kMiB);
  EXPECT_EQ(display.shown, "\r\x1b[KDownloading 3.0 of 4.0 MiB, 1.5 MiB/s");
}

TEST(ProgressLine, AnUnknownTotalShowsTheBytesAlone) {
  Display display;
  display.now += 4s;
  display.line.update("Uploading", 2 * kMiB, 0);
  EXPECT_EQ(display.shown, "\r\x1b[KUploading 2.0 MiB, 0.5 MiB/s");
}

TEST(ProgressLine, UpdatesAtMostFiveTimesASecond) {
  Display display;
  display.now += 1s;
  display.line.update("Downloading", 1, 0);
  const std::size_t first = display.shown.size();
  display.now += 199ms;
  display.line.update("Downloading", 2, 0);
  EXPECT_EQ(display.shown.size(), first);
  // 199 + 1 = 200 ms since the last shown update; the dropped one did not restart the interval.
  display.now += 1ms;
  display.line.update("Downloading", 3, 0);
  EXPECT_GT(display.shown.size(), first);
}

TEST(ProgressLine, IsErasedAtTheEndOnlyWhenItWasShown) {
  std::string shown;
  ProgressLine::Clock::time_point now{};
  const auto write = [&shown](std::string_view text) { shown += text; };
  {
    ProgressLine quick(
        true, [&now] { return now; }, write);
    quick.update("Downloading", 1, 1);
  }
  EXPECT_EQ(shown, "");
  {
    ProgressLine slow(
        true, [&now] { return now; }, write);
    now += 2s;
    slow.update("Downloading", 1, 1);
  }
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
  EXPECT_TRUE(shown.starts_with("\r\x1b[KDownloading ")) << shown;
}

TEST(ProgressLine, ShowsNothingWhenDisabled) {
  std::string shown;
  ProgressLine::Clock::time_point now{};
  {
    ProgressLine line(
        false, [&now] { return now; }, [&shown](std::string_view text) { shown += text; });
    now += 5s;
    line.update("Downloading", 1, 1);
  }
  EXPECT_EQ(shown, "");
}

}  // namespace
}  // namespace http
