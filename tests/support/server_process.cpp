/*
 * Starts the server with its standard error going to a temporary log file and learns its address
 * from the first line it prints. The resulting object owns both process and log, and its
 * destructor kills the one before removing the other.
 */
#include "support/server_process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

namespace test_support {

std::expected<ServerProcess, std::string> ServerProcess::start(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
    // Port 0 asks for a free port.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  }
  std::string log_path =
      (std::filesystem::temp_directory_path() / "quorrel-server-log-XXXXXX").string();
  // Fills in the X's in place and creates the file; only the name is needed afterwards.
  const int log_fd = mkstemp(log_path.data());
  if (log_fd < 0) return std::unexpected("cannot create the server's log file");
  close(log_fd);

  auto process = start_process(QUORREL_SERVER_BINARY, args, {.error_file = log_path});
  if (!process) {
    std::filesystem::remove(log_path);
    return std::unexpected(process.error());
  }
  std::string base_url = process->read_line(std::chrono::seconds(10));
  // From here on the object's destructor cleans up on every return.
  ServerProcess server(std::move(*process), log_path, base_url);
  if (base_url.empty()) {
    // Stopped before the log is read, so the message holds all the server wrote.
    const int status = server.stop(SIGKILL);
    return std::unexpected("quorrel-server printed no base URL (exit status " +
                           std::to_string(status) + "); its log:\n" + server.log());
  }
  return server;
}

ServerProcess::~ServerProcess() {
  process_.stop(SIGKILL);
  // The path is empty once moved to another object, which then owns the file.
  if (!log_path_.empty()) std::filesystem::remove(log_path_);
}

void ServerProcess::signal(int signal) {
  process_.signal(signal);
}

int ServerProcess::stop(int signal) {
  return process_.stop(signal);
}

std::string ServerProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool ServerProcess::wait_for_log(std::string_view text, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Rereads the whole file each round, so text written before the call counts, and even a zero
    // deadline gets one look.
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test_support
