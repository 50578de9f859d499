// The quorrel binary in a world that does not play along: a service whose
// words would steer the terminal or whose links cannot work, closed standard
// streams, too little memory, a server value carrying a password.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "support/fixtures.h"

namespace {

using test_support::LoopbackTest;
using test_support::ProcessResult;
using test_support::run_quorrel;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using HostileWorld = LoopbackTest;

TEST_F(HostileWorld, ServiceErrorTextCannotSteerTheTerminal) {
  service.queue_json(
      500,
      R"({"error":"\u001b]0;owned\u0007\u001b[2J\u009b\u202egone\u2069 caf\u00e9","code":"X"})");

  const ProcessResult run = quorrel({"view", "abc#pw"});

  EXPECT_EQ(run.err,
            "Error: Server error (500 Internal Server Error): "
            "\\u001b]0;owned\\u0007\\u001b[2J\\u009b\\u202egone\\u2069 caf\xC3\xA9\n");
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(HostileWorld, CreateRefusesLinksThatCannotWork) {
  for (const char* answer : {R"({"id":"","deletion_token":"t"})", R"({"id":"a#b"})",
                             R"({"id":"x","deletion_token":"\u001b[2J"})"}) {
    service.queue_json(201, answer);
    const ProcessResult run = quorrel({"create", "secret"});
    EXPECT_THAT(run.err, StartsWith("Error: Failed to parse create note response\n")) << answer;
    EXPECT_EQ(run.out, "") << answer;
    EXPECT_EQ(run.exit_code, 1) << answer;
  }
}

TEST_F(HostileWorld, ClosedStandardStreamsSendNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int closed;
    std::string report;
  };
  const Case cases[] = {
      {"create, stdout closed",
       {"create", "secret"},
       1,
       "Error: Failed to write to stdout\n\nCaused by:\n    Bad file descriptor (os error 9)\n"},
      {"create, stdin closed",
       {"create"},
       0,
       "Error: Failed to read from stdin\n\nCaused by:\n    Bad file descriptor (os error 9)\n"},
  };
  for (const auto& c : cases) {
    const int closed = c.closed;
    const ProcessResult run = quorrel(c.args, {.before_exec = [closed] { close(closed); }});
    EXPECT_EQ(run.err, c.report) << c.name;
    EXPECT_EQ(run.exit_code, 1) << c.name;
  }
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST(HostileWorldEntry, RunningOutOfMemoryIsOneReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves the sanitiser no room";
#else
  char name[] = "/tmp/quorrel-oom-XXXXXX";
  const std::filesystem::path dir = mkdtemp(name);
  const std::string big = dir / "big.txt";
  // A sparse file: large to read, yet it takes no disk.
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(ftruncate(fd, off_t{8} << 30), 0);
  close(fd);

  const ProcessResult run =
      run_quorrel({"--server", "http://127.0.0.1:1", "create", "--file", big}, {.before_exec = [] {
                    const rlimit small{rlim_t{1} << 30, rlim_t{1} << 30};
                    setrlimit(RLIMIT_AS, &small);
                  }});
  std::filesystem::remove_all(dir);

  EXPECT_EQ(run.err, "Error: out of memory\n");
  EXPECT_EQ(run.exit_code, 1);
#endif
}

TEST(HostileWorldEntry, ServerPasswordNeverShows) {
  const ProcessResult run =
      run_quorrel({"--server", "http://ann:s3cret@127.0.0.1:1", "view", "abc#pw"});

  EXPECT_THAT(run.err, StartsWith("Error: Failed to send request to server\n\nCaused by:\n    0: "
                                  "error sending request for url "
                                  "(http://ann:***@127.0.0.1:1/api/v1/notes/abc)\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("s3cret")));
  EXPECT_EQ(run.exit_code, 1);
}

}  // namespace
