#pragma once

// Running programs from tests: run_process runs one to its end and collects
// its output; start_process starts a long-running one (a service, a database)
// and gives a handle to signal and wait for it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// What a finished child process left behind.
struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
};

// How to start a child process.
struct ProcessOptions {
  std::string stdin_data{};                                // written to its standard input
  std::vector<std::pair<std::string, std::string>> env{};  // variables set on top of ours
  std::vector<std::string> unset_env{};                    // variables removed from ours
  std::optional<std::string> argv0{};                      // argv[0] when not the path
  std::optional<std::string> working_directory{};
  // Runs in the child just before exec, with its standard streams in place:
  // for closing one of them or lowering a resource limit. Must not allocate.
  std::function<void()> before_exec{};
};

// Runs `path` with `args`, feeds it `stdin_data` and waits for it to end.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// Runs the quorrel binary built alongside the tests.
ProcessResult run_quorrel(const std::vector<std::string>& args, const ProcessOptions& options = {});

// How to start a long-running child process. Its standard input is
// /dev/null; its standard output goes to a pipe the handle reads
// (ChildProcess::read_line) unless `output_file` is set, in which case both
// its outputs go to that file; its standard error goes to `error_file`, else
// to `output_file`, else to ours.
struct StartOptions {
  std::optional<std::string> output_file{};
  std::optional<std::string> error_file{};
  std::optional<std::string> working_directory{};
  bool search_path = false;  // look the program up in PATH
};

// One child process started by start_process; killed and waited for when
// dropped if still running.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Sends `signal` without waiting; nothing once the child was waited for.
  void signal(int signal) const;

  // Whether the child has not yet ended (it is reaped if it has).
  bool running();

  // Waits for the child to end, however long it takes: its exit status, or
  // 128 + the signal number when a signal ended it.
  int wait();

  // Whether a signal ended it, rather than an exit with 128 + that number.
  bool ended_by_signal() const { return signalled_; }

  // Sends `signal` and waits up to `grace` for the child to end, then kills
  // it, so a broken shutdown fails a test instead of hanging it. Gives the
  // status as wait() does; -1 once waited for already.
  int stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(10));

  // One line of its standard output without the newline, within `timeout`;
  // empty when none came (or the output goes to a file).
  std::string read_line(std::chrono::milliseconds timeout);

 private:
  friend std::expected<ChildProcess, std::string> start_process(const std::string&,
                                                                const std::vector<std::string>&,
                                                                const StartOptions&);
  ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}

  pid_t pid_ = -1;
  int output_ = -1;  // the read end of its standard output, when a pipe
  int status_ = -1;  // the status it ended with, once reaped
  bool signalled_ = false;
  void reaped(int status);
};

// Starts `path` with `args`; the error says why it could not.
std::expected<ChildProcess, std::string> start_process(const std::string& path,
                                                       const std::vector<std::string>& args,
                                                       const StartOptions& options = {});

}  // namespace test_support
