#pragma once

// Runs quorrel-server as a child process for tests that need a live service.
//
//   auto server = test_support::ServerProcess::start({"--db", path});
//   ASSERT_TRUE(server) << server.error();
//   run_quorrel({"--server", server->base_url(), "view", ...});
//
// Unless the arguments name a --listen address the server listens on a free
// loopback port; its first stdout line, the base URL, tells which.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace test_support {

// One running quorrel-server; killed when dropped if still running.
class ServerProcess {
 public:
  // Starts the server with `args` and waits (up to ten seconds) for its base URL.
  // The error holds the reason and whatever the server wrote to standard error.
  static std::expected<ServerProcess, std::string> start(std::vector<std::string> args);

  ServerProcess(ServerProcess&& other) noexcept = default;
  ServerProcess& operator=(ServerProcess&&) = delete;
  ~ServerProcess();

  // The URL to pass as --server, such as "http://127.0.0.1:40123".
  const std::string& base_url() const { return base_url_; }
  // The port of base_url().
  int port() const { return std::stoi(base_url_.substr(base_url_.rfind(':') + 1)); }

  // Sends `signal` without waiting.
  void signal(int signal);

  // Sends `signal` and waits for the process to end. Gives its exit status,
  // or 128 + the signal number when a signal ended it.
  int stop(int signal);

  // The process ID, for reading the server's figures under /proc.
  pid_t pid() const { return process_.pid(); }

  // Everything the server has written to standard error so far.
  std::string log() const;

  // Waits until the log holds `text`, for up to `deadline`; whether it came.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds deadline) const;

 private:
  ServerProcess(ChildProcess process, std::string log_path, std::string base_url)
      : process_(std::move(process)),
        log_path_(std::move(log_path)),
        base_url_(std::move(base_url)) {}

  ChildProcess process_;
  std::string log_path_;
  std::string base_url_;
};

}  // namespace test_support
