#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

extern char** environ;

namespace test_support {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads one line from `fd` within `timeout`; empty when none came.
std::string read_first_line(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd poll_fd{fd, POLLIN, 0};
    const int ready = poll(&poll_fd, 1, static_cast<int>(std::max<long>(left.count(), 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    const ssize_t got = read(fd, &c, 1);
    if (got <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

}  // namespace

std::expected<ServerProcess, std::string> ServerProcess::start(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  }
  std::string log_path =
      (std::filesystem::temp_directory_path() / "quorrel-server-log-XXXXXX").string();
  const int log_fd = mkstemp(log_path.data());
  if (log_fd < 0) return std::unexpected("cannot create the server's log file");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(log_fd);
    return std::unexpected("cannot create a pipe");
  }

  std::vector<std::string> argv_storage{QUORREL_SERVER_BINARY};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(log_fd, 2);
    execve(QUORREL_SERVER_BINARY, argv.data(), environ);
    _exit(127);
  }
  close(out[1]);
  close(log_fd);
  if (pid < 0) {
    close(out[0]);
    return std::unexpected("cannot fork");
  }

  std::string base_url = read_first_line(out[0], std::chrono::seconds(10));
  close(out[0]);
  ServerProcess server(pid, log_path, base_url);
  if (base_url.empty()) {
    const int status = server.stop(SIGKILL);
    return std::unexpected("quorrel-server printed no base URL (exit status " +
                           std::to_string(status) + "); its log:\n" + server.log());
  }
  return server;
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      log_path_(std::move(other.log_path_)),
      base_url_(std::move(other.base_url_)) {}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop(SIGKILL);
  if (!log_path_.empty()) std::filesystem::remove(log_path_);
}

void ServerProcess::signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ServerProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  // A server that does not stop within ten seconds is killed, so a broken
  // shutdown fails the test instead of hanging it.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t ended = 0;
  while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServerProcess::log() const {
  return read_all(log_path_);
}

bool ServerProcess::wait_for_log(std::string_view text, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test_support
