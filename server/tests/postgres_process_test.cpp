// Two quorrel-server instances on one PostgreSQL database behave as one
// service: what one stores the other serves, view limits hold across both,
// a killed instance loses nothing committed, both ride out a database
// restart, and the admin commands act on what either received.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/models.h"
#include "postgres.h"
#include "postgres_cluster.h"
#include "server_process.h"

namespace {

namespace models = app::models;
using test_support::PostgresCluster;
using test_support::ServerProcess;

PostgresCluster& cluster() {
  std::string error;
  PostgresCluster* shared = PostgresCluster::shared(&error);
  if (!shared) {
    ADD_FAILURE() << "cannot start PostgreSQL: " << error;
    std::abort();
  }
  return *shared;
}

std::string note_body(int index, std::string_view views = "null") {
  std::string content = "AAECAwQFBgcICQoLDA0ODxAR";
  content.replace(0, 4, std::to_string(1000 + index));
  return R"({"encrypted_content":")" + content +
         R"(","salt":"AAECAwQFBgcICQoLDA0ODw==","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",)"
         R"("content_type":"markdown","expires_in_days":null,"max_views":)" +
         std::string(views) + "}";
}

std::string note_path(const std::string& id) {
  return "/api/v1/notes/" + id;
}

httplib::Client client_of(const ServerProcess& server) {
  httplib::Client client(server.base_url());
  client.set_connection_timeout(5);
  client.set_read_timeout(15);
  return client;
}

models::CreateNoteResponse create(const ServerProcess& server, const std::string& body) {
  auto answer = client_of(server).Post("/api/v1/notes", body, "application/json");
  EXPECT_TRUE(answer);
  if (!answer) return {};
  EXPECT_EQ(answer->status, 201) << answer->body;
  return models::read<models::CreateNoteResponse>(answer->body)
      .value_or(models::CreateNoteResponse{});
}

int status_of(const ServerProcess& server, const std::string& path) {
  auto answer = client_of(server).Get(path);
  return answer ? answer->status : -1;
}

// Polls `path` on `server` until it answers `status`, for up to `limit`.
bool waits_for(const ServerProcess& server, const std::string& path, int status,
               std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (status_of(server, path) == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// `quorrel-server args...` run to its end; its exit status and standard output.
std::pair<int, std::string> run_server_command(std::vector<std::string> args) {
  args.insert(args.begin(), QUORREL_SERVER_BINARY);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execv(QUORREL_SERVER_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = cluster().create_database();
    ASSERT_TRUE(uri) << uri.error();
    db = *uri;
    for (auto* slot : {&first, &second}) {
      auto started = ServerProcess::start({"--db", db, "--db-connections", "4"});
      ASSERT_TRUE(started) << started.error();
      slot->emplace(std::move(*started));
    }
  }

  std::string db;
  std::optional<ServerProcess> first;
  std::optional<ServerProcess> second;
};

TEST_F(TwoInstances, WhatOneStoresTheOtherServesAndDeletes) {
  const auto created = create(*first, note_body(1));
  auto viewed = client_of(*second).Get(note_path(created.id));
  ASSERT_TRUE(viewed);
  EXPECT_EQ(viewed->status, 200) << viewed->body;
  auto note = models::read<models::NoteResponse>(viewed->body);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->view_count, 1);

  auto deleted = client_of(*second).Delete(
      note_path(created.id), R"({"deletion_token":")" + *created.deletion_token + R"("})",
      "application/json");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_EQ(status_of(*first, note_path(created.id)), 404);

  auto metrics = client_of(*first).Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("quorrel_notes_stored 0"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find(R"(endpoint="/api/v1/notes/{id}",method="GET",status="404"} 1)"),
            std::string::npos)
      << metrics->body;
}

TEST_F(TwoInstances, ConcurrentViewsOfAOneViewNoteLetExactlyOneThrough) {
  const auto created = create(*first, note_body(2, "1"));
  std::atomic<int> shown = 0;
  std::atomic<int> gone = 0;
  std::atomic<int> other = 0;
  std::vector<std::thread> viewers;
  for (int i = 0; i < 20; ++i) {
    viewers.emplace_back([&, i] {
      const int status = status_of(i % 2 ? *first : *second, note_path(created.id));
      (status == 200 ? shown : status == 410 ? gone : other)++;
    });
  }
  for (auto& viewer : viewers) viewer.join();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(gone, 19);
  EXPECT_EQ(other, 0);
}

TEST_F(TwoInstances, AKilledInstanceLosesNoCommittedNoteAndTheOtherKeepsServing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(create(*first, note_body(10 + i)).id);
  EXPECT_EQ(first->stop(SIGKILL), 128 + SIGKILL);
  for (const auto& id : ids) EXPECT_EQ(status_of(*second, note_path(id)), 200) << id;
  const auto later = create(*second, note_body(30));
  EXPECT_EQ(status_of(*second, note_path(later.id)), 200);
}

TEST_F(TwoInstances, HealthFollowsTheDatabaseWithoutARestart) {
  const auto created = create(*first, note_body(40));
  EXPECT_EQ(status_of(*first, "/healthz"), 200);
  EXPECT_EQ(status_of(*second, "/healthz"), 200);

  // The database comes back even if a check below fails, for the cases after this one.
  struct Restart {
    bool needed = true;
    ~Restart() {
      if (needed) (void)cluster().start_server();
    }
  } restart;
  auto stopped = cluster().stop_server();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(waits_for(*first, "/healthz", 503, std::chrono::seconds(10)));
  EXPECT_TRUE(waits_for(*second, "/healthz", 503, std::chrono::seconds(10)));
  // A request meanwhile gets a prompt 503 with an ApiError, not a hang.
  auto answer = client_of(*second).Get(note_path(created.id));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->get_header_value("Retry-After"), "5");
  auto error = models::read<models::ApiError>(answer->body);
  ASSERT_TRUE(error) << answer->body;
  EXPECT_EQ(error->code, "SERVICE_UNAVAILABLE");

  restart.needed = false;
  auto started = cluster().start_server();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(waits_for(*first, "/healthz", 200, std::chrono::seconds(20)));
  EXPECT_TRUE(waits_for(*second, "/healthz", 200, std::chrono::seconds(20)));
  EXPECT_EQ(status_of(*second, note_path(created.id)), 200);
  EXPECT_EQ(status_of(*first, note_path(created.id)), 200);
}

TEST_F(TwoInstances, AdminActsOnReportsEitherInstanceReceived) {
  const auto created = create(*second, note_body(50));
  auto reported = client_of(*first).Post(
      "/api/v1/reports",
      R"({"note_ids":[")" + created.id + R"("],"reason":"phishing","description":"fake bank"})",
      "application/json");
  ASSERT_TRUE(reported);
  ASSERT_EQ(reported->status, 201) << reported->body;
  const auto report = models::read<models::AbuseReportResponse>(reported->body);
  ASSERT_TRUE(report);

  auto [listed, listing] = run_server_command({"admin", "--db", db, "reports"});
  EXPECT_EQ(listed, 0);
  EXPECT_NE(listing.find("report " + report->id), std::string::npos) << listing;
  EXPECT_NE(listing.find("notes:       " + created.id), std::string::npos) << listing;
  EXPECT_NE(listing.find("fake bank"), std::string::npos) << listing;

  auto [taken, takedown] =
      run_server_command({"admin", "--db", db, "takedown", "--reason", "phishing", created.id});
  EXPECT_EQ(taken, 0) << takedown;
  EXPECT_EQ(status_of(*first, note_path(created.id)), 410);
  EXPECT_EQ(status_of(*second, note_path(created.id)), 410);

  EXPECT_EQ(run_server_command({"admin", "--db", db, "resolve", report->id}).first, 0);
  EXPECT_EQ(run_server_command({"admin", "--db", db, "reports"}).second, "No open reports.\n");
  EXPECT_EQ(run_server_command({"admin", "--db", db, "resolve", report->id}).first, 1);
}

}  // namespace

namespace {

// Whether `server`'s log has a line holding `text` within `limit`.
bool log_shows(const ServerProcess& server, std::string_view text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(DatabaseTime, ALockedTableAnswers503PromptlyWhileHealthAndMetricsAnswer) {
  auto uri = cluster().create_database();
  ASSERT_TRUE(uri) << uri.error();
  auto server = ServerProcess::start({"--db", *uri, "--db-timeout", "1"});
  ASSERT_TRUE(server) << server.error();
  ASSERT_EQ(client_of(*server).Post("/api/v1/notes", note_body(1), "application/json")->status,
            201);

  // Another session holds the notes table.
  auto locker = server::pg::Connection::connect(*uri);
  ASSERT_TRUE(locker) << locker.error().message;
  ASSERT_TRUE(locker->run_script("BEGIN; LOCK TABLE notes IN ACCESS EXCLUSIVE MODE"));
  auto client = client_of(*server);
  auto create = client.Post("/api/v1/notes", note_body(2), "application/json");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 503);
  EXPECT_EQ(create->get_header_value("Retry-After"), "5");
  // Neither waits on the database (the client gives each two seconds).
  auto hasty = client_of(*server);
  hasty.set_read_timeout(2);
  for (const char* path : {"/healthz", "/metrics"}) {
    auto answer = hasty.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path;
  }
  ASSERT_TRUE(locker->run_script("ROLLBACK"));
  EXPECT_EQ(client.Post("/api/v1/notes", note_body(3), "application/json")->status, 201);
}

TEST(DatabaseTime, TheDatabasesMessagesGoThroughTheLog) {
  auto uri = cluster().create_database();
  ASSERT_TRUE(uri) << uri.error();
  auto server = ServerProcess::start({"--db", *uri, "--db-connections", "1"});
  ASSERT_TRUE(server) << server.error();
  ASSERT_EQ(status_of(*server, "/healthz"), 200);
  auto admin = server::pg::Connection::connect(cluster().uri());
  ASSERT_TRUE(admin);
  ASSERT_TRUE(
      admin->run_script("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                        "WHERE application_name = 'quorrel-server' AND pid <> pg_backend_pid()"));
  // The next use finds the connection ended, says so in the log, and connects anew.
  EXPECT_TRUE(waits_for(*server, "/healthz", 200, std::chrono::seconds(10)));
  EXPECT_TRUE(log_shows(*server, " database says: FATAL:  terminating connection",
                        std::chrono::seconds(10)))
      << server->log();
  for (std::string_view line : {"\nNOTICE", "\nFATAL", "already exists, skipping"}) {
    EXPECT_EQ(("\n" + server->log()).find(line), std::string::npos) << server->log();
  }
  // Text fields holding U+0000 are refused as on any store, not failed.
  auto report = client_of(*server).Post(
      "/api/v1/reports", R"({"note_ids":["x"],"reason":"sp\u0000am"})", "application/json");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 400) << report->body;
}

}  // namespace
