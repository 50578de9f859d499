/*
 * Checks the three texts made from a system error number: the message with the number, the message
 * alone, and a debug form with a quoted description. The expected numbers and English messages are
 * those of Linux with glibc.
 */
#include "core/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsError, EachFormKeepsItsOwnWording) {
  const struct {
    int number;
    const char* with_number;
    const char* without_number;
    const char* debug_form;
  } cases[] = {
      {ENOENT, "No such file or directory (os error 2)", "No such file or directory",
       R"(Error { os_error: 2, description: "No such file or directory" })"},
      {EINTR, "Interrupted system call (os error 4)", "Interrupted system call",
       R"(Error { os_error: 4, description: "Interrupted system call" })"},
      {EACCES, "Permission denied (os error 13)", "Permission denied",
       R"(Error { os_error: 13, description: "Permission denied" })"},
      {EADDRINUSE, "Address already in use (os error 98)", "Address already in use",
       R"(Error { os_error: 98, description: "Address already in use" })"},
      {ENOSYS, "Function not implemented (os error 38)", "Function not implemented",
       R"(Error { os_error: 38, description: "Function not implemented" })"},
      // Numbers the system has no message for.
      {4000, "Unknown error 4000 (os error 4000)", "Unknown error 4000",
       "Error { os_error: 4000 }"},
      {-1, "Unknown error -1 (os error -1)", "Unknown error -1", "Error { os_error: -1 }"},
  };
  for (const auto& c : cases) {
    // The functions return std::string, so comparing with the table's char pointers compares
    // contents, not addresses.
    EXPECT_EQ(os_error_with_number(c.number), c.with_number);
    EXPECT_EQ(os_error_without_number(c.number), c.without_number);
    // For 4000 and -1 this form leaves the description out, while the two above carry the "Unknown
    // error" text.
    EXPECT_EQ(os_error_debug_form(c.number), c.debug_form);
  }
}

}  // namespace
