// `quorrel view --output` ended before it has the note, as a process: stopped
// by a signal while the service keeps it waiting, or out of memory for a huge
// answer. Its temporary file never stays behind, and the run ends as it
// always did: killed by the same signal, or with the out-of-memory report.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/raw_service.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kDeadlineMs = 60'000;  // generous: the machine is busy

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

// A loopback listener that takes a connection, reads the request's head and
// never answers.
class SilentService {
 public:
  SilentService() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const auto* any = reinterpret_cast<sockaddr*>(&address);
    bind(listener_, any, length);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentService() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits for a request's head; whether one came in time.
  bool await_request() {
    if (!ready(listener_)) return false;
    connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buffer[1024];
    while (connection_ >= 0 && head.find("\r\n\r\n") == std::string::npos) {
      if (!ready(connection_)) return false;
      const ssize_t got = read(connection_, buffer, sizeof buffer);
      if (got <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return connection_ >= 0;
  }

 private:
  static bool ready(int fd) {
    pollfd wanted{fd, POLLIN, 0};
    return poll(&wanted, 1, kDeadlineMs) == 1;
  }

  int listener_;
  int connection_ = -1;
  int port_ = 0;
};

// Starts quorrel with `args`, its standard streams on /dev/null.
pid_t start_quorrel(std::vector<std::string> args) {
  args.insert(args.begin(), QUORREL_BINARY);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    execv(QUORREL_BINARY, argv.data());
    _exit(127);
  }
  return pid;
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
    SilentService service;
    const pid_t pid = start_quorrel(
        {"--server", service.base_url(), "view", "abc", "--password", "pw", "-o", output});
    ASSERT_GT(pid, 0);
    const bool waiting = service.await_request();
    EXPECT_TRUE(waiting) << c.signal_number;
    // The situation the test is about: the temporary file exists.
    EXPECT_EQ(dir.names().size(), c.file_exists ? 2u : 1u) << c.signal_number;

    kill(pid, c.signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
        << c.signal_number << ": status " << status;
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
  test_support::RawService service(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4294967296\r\n\r\n");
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
