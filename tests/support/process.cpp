/*
 * Starts child processes with fork and exec, in two ways. run_process connects all three standard
 * streams to pipes, moves data through one poll loop until the streams are finished, and then
 * reaps the child. start_process returns at once with a ChildProcess that owns the process id and
 * perhaps the read end of an output pipe. In that handle a positive pid_ means "not yet reaped";
 * wait, running and stop all go through reaped(), which stores the status and clears the id.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace test_support {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so the new
  // program keeps just its standard streams and no stray pipe ends.
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe");

  std::vector<std::string> argv_storage;
  argv_storage.push_back(options.argv0.value_or(path));
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());

  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Removal comes before setting, so a variable named in both lists ends up set. This happens
    // after the fork and leaves the test's own environment alone.
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    // Setup failures show up as exit codes: 126 when the directory can't be entered, 127 when exec
    // fails.
    if (options.working_directory && chdir(options.working_directory->c_str()) != 0) _exit(126);
    if (options.before_exec) options.before_exec();
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  // The parent must give up its copies of the child's ends: while it held a write end, reading
  // that output would never reach its end and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Feed standard input and drain both outputs together so that neither side
  // blocks on a full pipe.
  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in[1];
  if (options.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // poll only promises some room in the pipe. A blocking write of a large input could still
    // stall here while the child is itself stuck writing output nobody drains.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int open_outputs = 2;
  std::string* sinks[] = {&result.out, &result.err};
  int fds[] = {out[0], err[0]};
  // A child may exit without reading its input. With SIGPIPE ignored, which holds for the whole
  // test process from here on, the write fails with an error instead of killing the tests.
  signal(SIGPIPE, SIG_IGN);
  while (open_outputs > 0 || in_fd >= 0) {
    pollfd polls[3];
    int n = 0;
    // Closed streams are left out, so a slot's index says nothing about which stream it holds; the
    // code below matches by descriptor.
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) polls[n++] = {fds[i], POLLIN, 0};
    if (in_fd >= 0) polls[n++] = {in_fd, POLLOUT, 0};
    if (poll(polls, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      check(false, "poll");
    }
    for (int k = 0; k < n; ++k) {
      // Any event counts, not just readable data: a hang-up with nothing left to read must still
      // reach read, whose 0 closes the stream.
      if (polls[k].revents == 0) continue;
      if (polls[k].fd == in_fd) {
        const ssize_t w =
            write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // On a real write error, such as a closed reader, the rest of the input is treated as
        // sent, so the descriptor is closed and the loop can end.
        if (w < 0 && errno != EAGAIN) written = options.stdin_data.size();
        if (written == options.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (polls[k].fd != fds[i]) continue;
        char buffer[65536];
        const ssize_t r = read(fds[i], buffer, sizeof buffer);
        if (r > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          close(fds[i]);
          fds[i] = -1;
          --open_outputs;
        }
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {

// Follows the shell's convention: an exit with 3 gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
int decode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int open_for_output(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

std::expected<ChildProcess, std::string> start_process(const std::string& path,
                                                       const std::vector<std::string>& args,
                                                       const StartOptions& options) {
  // Everything the child needs is made before the fork: it only dups and execs.
  std::vector<std::string> argv_storage{path};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1};
  int out_fd = -1;
  int err_fd = -1;
  // With an output file, out stays at -1, so the handle gets no pipe and read_line returns an
  // empty string at once.
  if (options.output_file) {
    out_fd = open_for_output(*options.output_file);
    if (out_fd < 0) return std::unexpected("cannot open " + *options.output_file);
  } else if (pipe2(out, O_CLOEXEC) != 0) {
    return std::unexpected("cannot create a pipe");
  } else {
    out_fd = out[1];
  }
  if (options.error_file) {
    err_fd = open_for_output(*options.error_file);
  } else if (options.output_file) {
    // Both streams share one open file here, which is why the parent compares the two descriptors
    // before closing the second.
    err_fd = out_fd;
  }
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char* directory = options.working_directory ? options.working_directory->c_str() : nullptr;

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (directory != nullptr && chdir(directory) != 0) _exit(126);
    if (options.search_path) {
      execvp(argv[0], argv.data());
    } else {
      execve(argv[0], argv.data(), environ);
    }
    _exit(127);
  }
  // As long as the parent kept the pipe's write end, read_line could not notice that the child had
  // closed its output.
  close(out_fd);
  if (err_fd >= 0 && err_fd != out_fd) close(err_fd);
  if (null_fd >= 0) close(null_fd);
  if (pid < 0) {
    if (out[0] >= 0) close(out[0]);
    return std::unexpected("cannot fork");
  }
  return ChildProcess(pid, out[0]);
}

// The source is left with -1 in both fields, so its destructor neither kills the child nor closes
// the pipe that now belong here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      status_(other.status_),
      signalled_(other.signalled_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its id is overwritten; otherwise it would
    // run on with no handle.
    if (pid_ > 0) stop(SIGKILL);
    if (output_ >= 0) close(output_);
    pid_ = std::exchange(other.pid_, -1);
    output_ = std::exchange(other.output_, -1);
    status_ = other.status_;
    signalled_ = other.signalled_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(SIGKILL);
  if (output_ >= 0) close(output_);
}

void ChildProcess::signal(int signal) const {
  // The guard matters beyond skipping useless calls: kill with -1 would signal every process the
  // user may reach.
  if (pid_ > 0) kill(pid_, signal);
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG makes waitpid return 0 at once while the child is alive.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped(status);
  return false;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped(status);
  return status_;
}

void ChildProcess::reaped(int status) {
  status_ = decode(status);
  signalled_ = WIFSIGNALED(status);
  // Once reaped, the id may be given to an unrelated process, so it is forgotten here and no later
  // call can signal it.
  pid_ = -1;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // running() reaps the child as soon as it has ended, so status_ is set when the loop finishes.
  // If the grace period runs out, the child is still unreaped and its id still valid for SIGKILL.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      return wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// Reads one byte at a time so that whatever follows the newline stays in the pipe for the next
// call. Text without a newline is dropped when time runs out or the output ends.
std::string ChildProcess::read_line(std::chrono::milliseconds timeout) {
  if (output_ < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd poll_fd{output_, POLLIN, 0};
    // At least 1 ms is passed because a remainder under a millisecond rounds down to 0, and a
    // negative one would make poll wait forever.
    const int ready = poll(&poll_fd, 1, static_cast<int>(std::max<long>(left.count(), 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    if (read(output_, &c, 1) <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

ProcessResult run_quorrel(const std::vector<std::string>& args, const ProcessOptions& options) {
  return run_process(QUORREL_BINARY, args, options);
}

}  // namespace test_support
