#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

namespace {

TEST(OsRandom, FillsTheWholeBuffer) {
  std::array<unsigned char, 256> first{};
  std::array<unsigned char, 256> second{};
  ASSERT_TRUE(os_random::fill(first));
  ASSERT_TRUE(os_random::fill(second));
  EXPECT_NE(first, second);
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
