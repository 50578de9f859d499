#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>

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

TEST(OsRandom, DescribesFailuresWithAndWithoutASystemMessage) {
  EXPECT_EQ(os_random::describe_failure(EINTR),
            "Error { os_error: 4, description: \"Interrupted system call\" }");
  EXPECT_EQ(os_random::describe_failure(ENOSYS),
            "Error { os_error: 38, description: \"Function not implemented\" }");
  EXPECT_EQ(os_random::describe_failure(4000), "Error { os_error: 4000 }");
  EXPECT_EQ(os_random::describe_failure(-1), "Error { os_error: -1 }");
}

}  // namespace
