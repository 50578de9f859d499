// `quorrel view --output` ended before it has the note, as a process: stopped
// by a signal while the service keeps it waiting, or out of memory for a huge
// answer. Its temporary file never stays behind, and the run ends as it
// always did: killed by the same signal, or with the out-of-memory report.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback_service.h"
#include "support/process.h"

namespace {

using test_support::LoopbackService;
using test_support::ScriptedAnswer;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A directory for the test's files, removed with it.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/quorrel-ended-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path); }

  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(path)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path path;
};

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Starts quorrel with `args`, its standard streams on /dev/null.
std::expected<test_support::ChildProcess, std::string> start_quorrel(
    const std::vector<std::string>& args) {
  return test_support::start_process(QUORREL_BINARY, args, {.output_file = "/dev/null"});
}

TEST(ViewEnded, StopSignalWhileWaitingLeavesNoTemporaryFile) {
  struct Case {
    int signal_number;
    bool file_exists;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGTERM, true}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path output = dir.path / "note.txt";
    if (c.file_exists) std::ofstream(output) << "old";
    // Holds the request unanswered while the test signals the client.
    const LoopbackService service({.otherwise = ScriptedAnswer{.silent = true}});
    auto quorrel = start_quorrel(
        {"--server", service.base_url(), "view", "abc", "--password", "pw", "-o", output});
    ASSERT_TRUE(quorrel) << quorrel.error();
    const bool waiting = service.await_requests(1);
    EXPECT_TRUE(waiting) << c.signal_number;
    // The situation the test is about: the temporary file exists.
    EXPECT_EQ(dir.names().size(), c.file_exists ? 2u : 1u) << c.signal_number;

    quorrel->signal(c.signal_number);
    EXPECT_EQ(quorrel->wait(), 128 + c.signal_number) << c.signal_number;
    EXPECT_TRUE(quorrel->ended_by_signal()) << c.signal_number;
    if (c.file_exists) {
      EXPECT_THAT(dir.names(), ElementsAre("note.txt"));
      EXPECT_EQ(content_of(output), "old");
    } else {
      EXPECT_THAT(dir.names(), IsEmpty()) << c.signal_number;
    }
  }
}

TEST(ViewEnded, OutOfMemoryForAHugeAnswerLeavesNoTemporaryFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves the sanitiser no room";
#else
  TempDir dir;
  // An answer declaring 4 GiB: room for it is asked for at once, in a
  // process allowed 1 GiB of address space.
  const LoopbackService service(
      {.otherwise = test_support::raw_answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                             "Content-Length: 4294967296\r\n\r\n")});
  const auto run = test_support::run_process(QUORREL_BINARY,
                                             {"--server", service.base_url(), "view", "abc",
                                              "--password", "pw", "-o", dir.path / "note.txt"},
                                             {.before_exec = [] {
                                               const rlimit small{rlim_t{1} << 30, rlim_t{1} << 30};
                                               setrlimit(RLIMIT_AS, &small);
                                             }});
  EXPECT_EQ(run.err, "Error: out of memory\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(dir.names(), IsEmpty());
#endif
}

}  // namespace
