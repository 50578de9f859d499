#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace {

// Every part of the buffer is written: no 8-byte stretch keeps the sentinel
// it held (a random stretch matches it once in 2^64 draws).
TEST(OsRandom, FillsTheWholeBuffer) {
  constexpr unsigned char kSentinel = 0xA5;
  std::array<unsigned char, 4096> buffer;
  buffer.fill(kSentinel);
  ASSERT_TRUE(os_random::fill(buffer));
  const std::array<unsigned char, 8> untouched = {kSentinel, kSentinel, kSentinel, kSentinel,
                                                  kSentinel, kSentinel, kSentinel, kSentinel};
  for (std::size_t at = 0; at < buffer.size(); at += untouched.size()) {
    EXPECT_FALSE(std::equal(untouched.begin(), untouched.end(), buffer.begin() + at)) << at;
  }
}

}  // namespace
