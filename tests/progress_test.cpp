// The progress line of long transfers: shown on standard error only when it
// is a terminal, and erased before the command's own output is complete.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/models.h"
#include "support/process.h"

namespace {

namespace models = app::models;
using ::testing::HasSubstr;

// The empty text sealed under the empty password, in a NoteResponse made
// large by a member the client skips.
std::string padded_note_body() {
  models::NoteResponse note;
  note.id = "abc";
  note.encrypted_content = "1xXrYJXT1IljwJozReRyjg==";
  note.salt = "AAAAAAAAAAAAAAAAAAAAAA==";
  note.nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  note.image_token = "i";
  std::string body = models::write(note);
  body.pop_back();
  return body + R"(,"padding":")" + std::string(160 << 10, 'p') + "\"}";
}

// Answers one request on 127.0.0.1 with `body`, dribbled out over about two
// seconds.
class SlowService {
 public:
  explicit SlowService(std::string body) : body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen: " << errno;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowService() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    send_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\n\r\n");
    constexpr int kPieces = 20;
    const std::size_t piece = body_.size() / kPieces + 1;
    for (std::size_t at = 0; at < body_.size(); at += piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(110));
      if (!send_all(connection, body_.substr(at, piece))) break;
    }
    close(connection);
  }

  static bool send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What a run under a pseudo-terminal left: its exit status, everything its
// standard error wrote to the terminal, and its standard output (a file).
struct TerminalRun {
  int exit_code = -1;
  std::string terminal;
  std::string out;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args) {
  const std::string out_path =
      (std::filesystem::temp_directory_path() / ("quorrel-progress-" + std::to_string(getpid())))
          .string();
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // Standard error stays on the terminal; standard output goes to a file.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(QUORREL_BINARY)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(QUORREL_BINARY, argv.data());
    _exit(127);
  }
  TerminalRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.terminal.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream file(out_path);
  std::stringstream text;
  text << file.rdbuf();
  run.out = text.str();
  std::filesystem::remove(out_path);
  return run;
}

TEST(Progress, ALongDownloadShowsItsProgressOnATerminalAndErasesIt) {
  SlowService service(padded_note_body());

  const auto run = run_on_terminal({"--server", service.base_url(), "view", "abc#"});

  EXPECT_EQ(run.exit_code, 0) << run.terminal;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.terminal, HasSubstr("Downloading"));
  EXPECT_THAT(run.terminal, HasSubstr(" MiB, "));
  // The last thing on the terminal is the erasure of the line.
  EXPECT_TRUE(run.terminal.ends_with("\r\x1b[K")) << run.terminal;
}

TEST(Progress, NothingIsShownWhenStandardErrorIsNotATerminal) {
  SlowService service(padded_note_body());

  const auto run = test_support::run_quorrel({"--server", service.base_url(), "view", "abc#"});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

}  // namespace
