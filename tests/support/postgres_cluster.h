#pragma once

// A throwaway PostgreSQL cluster for tests: initdb in a fresh temporary
// directory, a server on a free loopback port with its socket inside that
// directory, trust authentication, and everything stopped and removed when
// the cluster is dropped. As root (the server refuses to run as root) every
// server program runs as the "postgres" user. A watcher process stops the
// server too if the test process dies without dropping the cluster.
//
//   auto cluster = test_support::PostgresCluster::start();
//   ASSERT_TRUE(cluster) << cluster.error();
//   std::string uri = (*cluster)->create_database().value();

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

// One running cluster.
class PostgresCluster {
 public:
  // Creates and starts a cluster; the error says why it could not.
  static std::expected<std::unique_ptr<PostgresCluster>, std::string> start();

  // The cluster of this test process, started on first use and stopped at exit.
  static PostgresCluster* shared(std::string* error);

  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;
  ~PostgresCluster();

  // Creates an empty database and gives its connection URI.
  std::expected<std::string, std::string> create_database();

  // Stops the server (fast shutdown: connections are ended at once).
  std::expected<void, std::string> stop_server();
  // Starts it again on the same port and data.
  std::expected<void, std::string> start_server();

  // The URI of the maintenance database, for the tests' own SQL.
  std::string uri(const std::string& database = "postgres") const;

 private:
  PostgresCluster(std::filesystem::path dir, std::filesystem::path bin, int port)
      : dir_(std::move(dir)), bin_(std::move(bin)), port_(port) {}

  // Runs server program `program` with `args` (as postgres when root) and
  // waits; the error holds its output.
  std::expected<void, std::string> run(const std::string& program,
                                       const std::vector<std::string>& args) const;
  void watch();

  std::filesystem::path dir_;
  std::filesystem::path bin_;
  int port_;
  int databases_ = 0;
  pid_t watcher_ = -1;
  int watcher_pipe_ = -1;
};

// The shared cluster of this test process. A process that cannot start one
// records the failure and aborts: every case after it would need it.
PostgresCluster& cluster();

}  // namespace test_support
