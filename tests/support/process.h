#pragma once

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

}  // namespace test_support
