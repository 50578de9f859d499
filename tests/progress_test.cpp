// The progress line of long transfers: shown on standard error only when it
// is a terminal, and erased before the command's own output is complete.

#include <fcntl.h>
#include <pty.h>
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

#include "models/models.h"
#include "support/loopback_service.h"
#include "support/process.h"

namespace {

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

// A service that answers one request with `body`, dribbled out over about two
// seconds: long enough for the progress line's quiet first second to pass.
test_support::LoopbackService slow_service(const std::string& body) {
  return test_support::LoopbackService(
      {.otherwise = test_support::ScriptedAnswer{
           .body = body,
           .headers = {{"Content-Type", "application/json"}},
           .pace = {.pieces = 20, .pause = std::chrono::milliseconds(110)}}});
}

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
  const auto service = slow_service(padded_note_body());

  const auto run = run_on_terminal({"--server", service.base_url(), "view", "abc#"});

  EXPECT_EQ(run.exit_code, 0) << run.terminal;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.terminal, HasSubstr("Downloading"));
  EXPECT_THAT(run.terminal, HasSubstr(" MiB, "));
  // The last thing on the terminal is the erasure of the line.
  EXPECT_TRUE(run.terminal.ends_with("\r\x1b[K")) << run.terminal;
}

TEST(Progress, NothingIsShownWhenStandardErrorIsNotATerminal) {
  const auto service = slow_service(padded_note_body());

  const auto run = test_support::run_quorrel({"--server", service.base_url(), "view", "abc#"});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

}  // namespace
