/*
 * Builds a private PostgreSQL cluster by running the server's own command-line programs as child
 * processes. start() finds the programs, makes the directory, picks a port, forks the watcher and
 * then runs initdb and pg_ctl. The watcher comes before those two so that an early failure or a
 * killed test still leaves nothing behind. Parent and watcher share one pipe, and its closing is
 * the signal to clean up. Once a watcher exists, the destructor leaves stopping and deleting to it
 * and waits for it to finish.
 */
#include "support/postgres_cluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "postgres.h"
#include "support/loopback_port.h"
#include "support/process.h"

namespace test_support {

namespace {

namespace fs = std::filesystem;

// The newest installed server's program folder, such as
// /usr/lib/postgresql/<version>/bin.
std::expected<fs::path, std::string> find_bin() {
  const fs::path root = "/usr/lib/postgresql";
  // Passing an error_code makes a missing root folder give an empty iteration instead of an
  // exception, so that case ends in the error below.
  std::error_code error;
  fs::path best;
  int best_version = -1;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    int version = 0;
    // Versions are compared as numbers, so 10 beats 9, which a text comparison would get wrong. A
    // name that doesn't begin with a number makes stoi throw and is skipped.
    try {
      version = std::stoi(name);
    } catch (...) {
      continue;
    }
    if (version > best_version && fs::exists(entry.path() / "bin" / "initdb")) {
      best_version = version;
      best = entry.path() / "bin";
    }
  }
  if (best_version < 0) {
    return std::unexpected("no PostgreSQL server under " + root.string() +
                           " (install the postgresql package)");
  }
  return best;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::expected<void, std::string> PostgresCluster::run(const std::string& program,
                                                      const std::vector<std::string>& args) const {
  const fs::path log = dir_ / "command.log";
  std::vector<std::string> command;
  if (geteuid() == 0) command = {"runuser", "-u", "postgres", "--"};
  command.push_back((bin_ / program).string());
  command.insert(command.end(), args.begin(), args.end());
  // start_process opens the log for appending, so it is emptied here to keep an earlier command's
  // output out of this command's error.
  std::ofstream(log, std::ios::trunc).close();
  const std::string program_path = command.front();
  command.erase(command.begin());
  auto process = start_process(
      program_path, command,
      {.output_file = log.string(), .working_directory = dir_.string(), .search_path = true});
  if (!process) return std::unexpected(process.error());
  if (process->wait() == 0) return {};
  // read_all gives an empty string for a file that can't be opened, so a failure before the server
  // ever ran simply adds nothing for server.log.
  return std::unexpected(program + " failed:\n" + read_all(log) + read_all(dir_ / "server.log"));
}

std::expected<std::unique_ptr<PostgresCluster>, std::string> PostgresCluster::start() {
  auto bin = find_bin();
  if (!bin) return std::unexpected(bin.error());
  std::string dir = (fs::temp_directory_path() / "quorrel-postgres-XXXXXX").string();
  if (!mkdtemp(dir.data())) return std::unexpected("cannot create a temporary directory");
  // mkdtemp makes the directory accessible to its owner alone. Under root it must be handed to
  // postgres first, or initdb, run as that user, could not create anything in it.
  if (geteuid() == 0) {
    const passwd* user = getpwnam("postgres");
    if (!user || chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
      fs::remove_all(dir);
      return std::unexpected("no 'postgres' user to run the server as (install postgresql)");
    }
  }
  const int port = unused_loopback_port();
  std::unique_ptr<PostgresCluster> cluster(new PostgresCluster(dir, *bin, port));
  cluster->watch();
  if (auto made = cluster->run("initdb", {"-D", (cluster->dir_ / "data").string(), "-A", "trust",
                                          "-U", "postgres", "-E", "UTF8", "--locale=C", "-N"});
      !made) {
    return std::unexpected(made.error());
  }
  if (auto started = cluster->start_server(); !started) return std::unexpected(started.error());
  return cluster;
}

PostgresCluster* PostgresCluster::shared(std::string* error) {
  // The result is kept whether it succeeded or not, so after a failed start every later call
  // reports the same error without trying again.
  static auto cluster = start();
  if (!cluster) {
    if (error) *error = cluster.error();
    return nullptr;
  }
  return cluster->get();
}

void PostgresCluster::watch() {
  int ends[2];
  // Without a pipe watcher_ stays -1, and the destructor then stops the server and removes the
  // directory itself.
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    // Waits for the test process to drop the cluster or to die, then stops
    // the server at once and removes everything.
    close(ends[1]);
    char byte;
    // Nothing is ever written to the pipe: read returns 0 once its last write end is gone, which
    // the kernel also brings about when the test process dies. That is why the watcher drops its
    // own write end first, and why O_CLOEXEC keeps programs started by the test from holding one.
    for (;;) {
      const ssize_t got = read(ends[0], &byte, 1);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      break;
    }
    // The server keeps postmaster.pid while it runs, so a cluster that never started, or was
    // already stopped, goes straight to removal.
    if (fs::exists(dir_ / "data" / "postmaster.pid")) {
      (void)run("pg_ctl", {"-D", (dir_ / "data").string(), "-m", "immediate", "-w", "stop"});
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    // _exit skips the exit handlers and static destructors inherited from the test process, which
    // must run only there.
    _exit(0);
  }
  close(ends[0]);
  if (pid < 0) {
    close(ends[1]);
    return;
  }
  watcher_ = pid;
  watcher_pipe_ = ends[1];
}

PostgresCluster::~PostgresCluster() {
  if (watcher_ > 0) {
    // Closing the write end wakes the watcher; the wait below then lasts until the directory is
    // gone.
    close(watcher_pipe_);
    int status = 0;
    while (waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    (void)run("pg_ctl", {"-D", (dir_ / "data").string(), "-m", "immediate", "-w", "stop"});
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

// With -w, pg_ctl returns only when the server is ready or 60 seconds have passed, so callers can
// connect right after success. Turning fsync off gives up crash durability for speed, which
// throwaway data can afford.
std::expected<void, std::string> PostgresCluster::start_server() {
  return run("pg_ctl", {"-D", (dir_ / "data").string(), "-l", (dir_ / "server.log").string(), "-w",
                        "-t", "60", "-o",
                        "-p " + std::to_string(port_) + " -k " + dir_.string() +
                            " -c listen_addresses=127.0.0.1 -c fsync=off",
                        "start"});
}

// Unlike the immediate mode used for cleanup, a fast stop shuts down in order, and the data
// directory stays in place for a later start_server().
std::expected<void, std::string> PostgresCluster::stop_server() {
  return run("pg_ctl", {"-D", (dir_ / "data").string(), "-m", "fast", "-w", "-t", "60", "stop"});
}

std::string PostgresCluster::uri(const std::string& database) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::expected<std::string, std::string> PostgresCluster::create_database() {
  auto connection = server::pg::Connection::connect(uri());
  if (!connection) return std::unexpected(connection.error().message);
  // The counter makes names unique within this cluster: test_1, test_2 and so on. A failed CREATE
  // DATABASE still uses up its number.
  const std::string name = "test_" + std::to_string(++databases_);
  if (auto made = connection->exec("CREATE DATABASE " + name); !made) {
    return std::unexpected(made.error().message);
  }
  return uri(name);
}

PostgresCluster& cluster() {
  std::string error;
  PostgresCluster* shared = PostgresCluster::shared(&error);
  if (!shared) {
    ADD_FAILURE() << "cannot start PostgreSQL: " << error;
    std::abort();
  }
  return *shared;
}

}  // namespace test_support
