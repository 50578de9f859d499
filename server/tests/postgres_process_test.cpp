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

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "models/models.h"
#include "postgres.h"
#include "store/postgres_note_store.h"
#include "support/postgres_cluster.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/service_client.h"
#include "support/temp_dir.h"
#include "support/timed_requests.h"

namespace {

using test_support::client_of;
using test_support::cluster;
using test_support::ServerProcess;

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

// `binary args...` run to its end; its exit status and standard output.
std::pair<int, std::string> run_program(const char* binary, const std::vector<std::string>& args) {
  auto ran = test_support::run_process(binary, args);
  return {ran.exit_code, std::move(ran.out)};
}

std::pair<int, std::string> run_server_command(const std::vector<std::string>& args) {
  return run_program(QUORREL_SERVER_BINARY, args);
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

  // An exchange is counted once its answer has gone out, which the client
  // may see a moment before the count is made.
  const std::string counted = R"(endpoint="/api/v1/notes/{id}",method="GET",status="404"} 1)";
  std::string page;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto metrics = client_of(*first).Get("/metrics");
    ASSERT_TRUE(metrics);
    page = metrics->body;
    if (page.find(counted) != std::string::npos || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the poll's pause
  }
  EXPECT_NE(page.find("quorrel_notes_stored 0"), std::string::npos) << page;
  EXPECT_NE(page.find(counted), std::string::npos) << page;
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

// A note made with the real client: its share and delete links.
struct ClientNote {
  std::string text;
  std::string share_link;
  std::string delete_link;
};

// The line after `heading` in the client's create output.
std::string line_after(const std::string& out, const std::string& heading) {
  const auto at = out.find(heading + "\n");
  if (at == std::string::npos) return {};
  const auto start = at + heading.size() + 1;
  return out.substr(start, out.find('\n', start) - start);
}

ClientNote create_with_client(const ServerProcess& server, const std::string& text) {
  auto [status, out] =
      run_program(QUORREL_CLIENT_BINARY, {"--server", server.base_url(), "create", text});
  EXPECT_EQ(status, 0) << out;
  return {text, line_after(out, "Share this URL:"), line_after(out, "URL with delete access:")};
}

std::pair<int, std::string> client_on(const ServerProcess& server, std::string command,
                                      std::string link) {
  return run_program(QUORREL_CLIENT_BINARY,
                     {"--server", server.base_url(), std::move(command), std::move(link)});
}

// A mistyped database name must not list "No open reports.": admin refuses
// a database the service never ran on.
TEST(Admin, RefusesADatabaseWithoutTheServicesTables) {
  auto uri = cluster().create_database();
  ASSERT_TRUE(uri) << uri.error();
  EXPECT_EQ(run_server_command({"admin", "--db", *uri, "reports"}), std::pair(1, std::string()));
}

// An instance on SQLite moves to PostgreSQL with `admin copy` and back: every
// note opens and deletes with the link and token it was given before.
TEST(AdminCopy, MovesAStoreToPostgresAndBackWithEveryLinkWorking) {
  test_support::TempDir dir;
  const std::string sqlite_db = dir.file("notes.db");
  auto uri = cluster().create_database();
  ASSERT_TRUE(uri) << uri.error();
  const std::string postgres_db = *uri;

  std::vector<ClientNote> notes;
  {
    auto on_sqlite = ServerProcess::start({"--db", sqlite_db});
    ASSERT_TRUE(on_sqlite) << on_sqlite.error();
    for (int i = 0; i < 3; ++i)
      notes.push_back(create_with_client(*on_sqlite, "note " + std::to_string(i)));
    ASSERT_EQ(run_program(QUORREL_CLIENT_BINARY, {"--server", on_sqlite->base_url(), "report",
                                                  notes[0].share_link, "--reason", "spam"})
                  .first,
              0);
    // While the instance runs, its store is not to be copied into.
    auto [refused, refused_out] =
        run_server_command({"admin", "copy", "--from", postgres_db, "--to", sqlite_db});
    EXPECT_EQ(refused, 1) << refused_out;
    EXPECT_EQ(on_sqlite->stop(SIGTERM), 0);
  }

  auto [copied, copied_out] =
      run_server_command({"admin", "copy", "--from", sqlite_db, "--to", postgres_db});
  ASSERT_EQ(copied, 0) << copied_out;
  EXPECT_EQ(copied_out,
            "notes: 3 read, 3 copied, 0 already there\n"
            "tombstones: 0 read, 0 copied, 0 already there\n"
            "reports: 1 read, 1 copied, 0 already there\n"
            "contact messages: 0 read, 0 copied, 0 already there\n");
  auto [again, again_out] =
      run_server_command({"admin", "copy", "--from", sqlite_db, "--to", postgres_db});
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(again_out.starts_with("notes: 3 read, 0 copied, 3 already there\n")) << again_out;

  auto on_postgres = ServerProcess::start({"--db", postgres_db});
  ASSERT_TRUE(on_postgres) << on_postgres.error();
  EXPECT_EQ(run_server_command({"admin", "copy", "--from", sqlite_db, "--to", postgres_db}).first,
            1);
  EXPECT_EQ(
      run_server_command({"admin", "copy", "--from", sqlite_db, "--to", postgres_db, "--force"})
          .first,
      0);
  for (const auto& note : notes) {
    EXPECT_EQ(client_on(*on_postgres, "view", note.share_link), std::pair(0, note.text));
  }
  EXPECT_EQ(client_on(*on_postgres, "delete", notes[1].delete_link).first, 0);
  EXPECT_NE(client_on(*on_postgres, "view", notes[1].share_link).first, 0);

  // The moderator's command opens the reported note as it stands.
  auto [listed, listing] = run_server_command(
      {"admin", "--db", postgres_db, "reports", "--url", on_postgres->base_url()});
  EXPECT_EQ(listed, 0);
  const std::string open = "  open:        quorrel --server '" + on_postgres->base_url() +
                           "' view '" + on_postgres->base_url() +
                           notes[0].share_link.substr(notes[0].share_link.find("/view/")) + "'\n";
  EXPECT_NE(listing.find(open), std::string::npos) << listing;
  EXPECT_EQ(on_postgres->stop(SIGTERM), 0);

  // And back into a fresh SQLite file.
  const std::string back = dir.file("back.db");
  auto [returned, returned_out] =
      run_server_command({"admin", "copy", "--from", postgres_db, "--to", back});
  ASSERT_EQ(returned, 0) << returned_out;
  EXPECT_TRUE(returned_out.starts_with("notes: 2 read, 2 copied, 0 already there\n"))
      << returned_out;
  auto on_back = ServerProcess::start({"--db", back});
  ASSERT_TRUE(on_back) << on_back.error();
  EXPECT_EQ(client_on(*on_back, "view", notes[2].share_link), std::pair(0, notes[2].text));
  EXPECT_EQ(client_on(*on_back, "delete", notes[2].delete_link).first, 0);
  EXPECT_NE(client_on(*on_back, "view", notes[1].share_link).first, 0);
}
namespace {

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

// --db-timeout bounds the whole of a request's wait on the database: with
// more requests than connections, those queued for a connection answer
// within it too, not after one timeout each.
TEST(DatabaseTime, EveryRequestAnswersWithinTheTimeoutWhileATableIsLocked) {
  auto uri = cluster().create_database();
  ASSERT_TRUE(uri) << uri.error();
  auto server = ServerProcess::start({"--db", *uri, "--db-timeout", "2", "--db-connections", "2",
                                      "--rate-writes", "0", "--rate-reads", "0"});
  ASSERT_TRUE(server) << server.error();
  const std::string open = create(*server, note_body(1)).id;
  const std::string limited = create(*server, note_body(2, "5")).id;

  auto locker = server::pg::Connection::connect(*uri);
  ASSERT_TRUE(locker) << locker.error().message;
  ASSERT_TRUE(locker->run_script("BEGIN; LOCK TABLE notes IN ACCESS EXCLUSIVE MODE"));
  std::vector<std::array<std::string, 3>> requests;
  for (int i = 0; i < 4; ++i) {
    requests.push_back({"GET", note_path(open), ""});
    requests.push_back({"GET", note_path(limited), ""});
    requests.push_back({"POST", "/api/v1/notes", note_body(10 + i)});
  }
  const auto answers = test_support::send_together(*server, requests);
  ASSERT_TRUE(locker->run_script("ROLLBACK"));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& [status, retry_after, seconds] = answers[i];
    EXPECT_EQ(status, 503) << requests[i][0] << " " << requests[i][1];
    EXPECT_EQ(retry_after, "5");
    // Two seconds of timeout, and time to spare for a busy machine; twice
    // the timeout would be a second wait.
    EXPECT_LT(seconds, 3.5) << requests[i][0] << " " << requests[i][1];
  }
  EXPECT_EQ(status_of(*server, note_path(limited)), 200);
}

// A running instance holds what `admin copy` looks for as long as it runs:
// with every connection it had just ended by the server, a copy into its
// database is still refused.
TEST(AdminCopy, RefusesADestinationInUseEvenRightAfterItsConnectionsEnded) {
  auto source = cluster().create_database();
  auto destination = cluster().create_database();
  ASSERT_TRUE(source && destination);
  ASSERT_TRUE(server::open_postgres_note_store(*source, 1));  // the tables, and no notes
  auto server = ServerProcess::start({"--db", *destination});
  ASSERT_TRUE(server) << server.error();
  create(*server, note_body(1));
  const std::string name = destination->substr(destination->rfind('/') + 1);
  auto admin = server::pg::Connection::connect(cluster().uri());
  ASSERT_TRUE(admin) << admin.error().message;
  for (int round = 0; round < 3; ++round) {
    auto ended = admin->exec(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE datname = $1 AND application_name = 'quorrel-server'",
        server::pg::Params().text(name));
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_GE(ended->integer(0, 0), 1);
    auto [refused, out] =
        run_server_command({"admin", "copy", "--from", *source, "--to", *destination});
    EXPECT_EQ(refused, 1) << "round " << round << ": " << out;
  }
  // The instance serves on, on connections made anew (a request may first
  // meet one of those ended, and answer 503).
  EXPECT_TRUE(waits_for(*server, "/healthz", 200, std::chrono::seconds(10)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (status != 201 && std::chrono::steady_clock::now() < deadline) {
    auto answer = client_of(*server).Post("/api/v1/notes", note_body(2), "application/json");
    status = answer ? answer->status : 0;
  }
  EXPECT_EQ(status, 201);
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(run_server_command({"admin", "copy", "--from", *source, "--to", *destination}).first,
            0);
}

// The source of a copy is only read: a database the service never ran on
// is refused, and is left without the notes tables.
TEST(AdminCopy, RefusesASourceWithoutTheServicesTablesAndCreatesNone) {
  auto source = cluster().create_database();
  ASSERT_TRUE(source) << source.error();
  test_support::TempDir dir;
  const std::string destination = dir.file("copy.db");
  EXPECT_EQ(run_server_command({"admin", "copy", "--from", *source, "--to", destination}).first, 1);
  EXPECT_FALSE(std::filesystem::exists(destination));
  auto connection = server::pg::Connection::connect(*source);
  ASSERT_TRUE(connection) << connection.error().message;
  auto tables =
      connection->exec("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()");
  ASSERT_TRUE(tables) << tables.error().message;
  EXPECT_EQ(tables->integer(0, 0), 0);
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
  // The next use finds the connection ended, says so in the log, and
  // connects anew. That use may be a request's or the purge's, which words
  // its line on its own ("purge failed: ...").
  EXPECT_TRUE(waits_for(*server, "/healthz", 200, std::chrono::seconds(10)));
  EXPECT_TRUE(server->wait_for_log(": FATAL:  terminating connection", std::chrono::seconds(10)))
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
