// How quorrel-server treats a connection over its life: requests one after
// another on it, HEAD, and answers that take long to make. The memory that
// large answers to slow readers may take: memory_budget_process_test.cpp.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_connection.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using test_support::RawConnection;
using test_support::ServerProcess;
using test_support::TempDir;
using namespace std::chrono_literals;

// A note of `size` bytes of sealed text that `max_views` views may see.
std::string note_body(std::size_t size, const char* max_views) {
  return R"({"encrypted_content":")" + std::string(size, 'A') +
         R"(","salt":"AAECAwQFBgcICQoLDA0ODw==","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",)"
         R"("content_type":"markdown","expires_in_days":null,"max_views":)" +
         max_views + "}";
}

std::string create_note(const ServerProcess& server, std::size_t size, const char* max_views) {
  httplib::Client client(server.base_url());
  client.set_read_timeout(60);
  client.set_write_timeout(60);
  auto created = client.Post("/api/v1/notes", note_body(size, max_views), "application/json");
  if (!created || created->status != 201) return "";
  const auto start = created->body.find(R"("id":")") + 6;
  return created->body.substr(start, created->body.find('"', start) - start);
}

constexpr std::string_view kHealth = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Connections, ServeRequestsOneAfterAnother) {
  auto server = ServerProcess::start({"--db", ":memory:", "--request-timeout", "1"});
  ASSERT_TRUE(server) << server.error();
  RawConnection connection(*server);
  ASSERT_TRUE(connection.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.send(kHealth));
    const std::string answer = connection.receive_until("\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
  }
  // Left idle, the connection is closed once the timeout has passed.
  EXPECT_TRUE(connection.closed_within(15s));
}

TEST(Connections, CloseAfterARefusalLeavesTheBodyUnread) {
  auto server = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(server) << server.error();
  RawConnection connection(*server);
  // The refused request's body is itself a request: it must never be served.
  const std::string smuggled(kHealth);
  ASSERT_TRUE(
      connection.send("POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: "
                      "text/plain\r\nContent-Length: " +
                      std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled));
  const std::string answer = connection.receive_until("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 415")) << answer;
  EXPECT_TRUE(connection.closed_within(15s));
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(server->log().find("/healthz"), std::string::npos) << server->log();
}

TEST(Connections, HeadChangesNothingAndIsAnsweredWhereReadingIsAll) {
  auto server = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(server) << server.error();
  const std::string id = create_note(*server, 100, "1");
  ASSERT_FALSE(id.empty());
  httplib::Client client(server->base_url());
  // The page, /healthz and /metrics answer HEAD as GET, with the headers alone.
  for (const std::string path : {"/", "/view/abc", "/healthz", "/metrics"}) {
    auto get = client.Get(path);
    auto head = client.Head(path);
    ASSERT_TRUE(get && head) << path;
    EXPECT_EQ(head->status, 200) << path;
    EXPECT_EQ(head->get_header_value("Content-Type"), get->get_header_value("Content-Type"));
    // The figures move between the two requests.
    if (path != "/metrics") {
      EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(get->body.size())) << path;
    }
    EXPECT_TRUE(head->body.empty()) << path;
  }
  // Every API route refuses it, saying what it takes, and counts no view.
  const std::pair<std::string, std::string> api[] = {
      {"/api/v1/notes/" + id, "GET, DELETE"},
      {"/api/v1/notes/none", "GET, DELETE"},
      {"/api/v1/notes", "POST"},
      {"/api/v1/reports", "POST"},
      {"/api/v1/contact", "POST"},
  };
  for (const auto& [path, allow] : api) {
    auto head = client.Head(path);
    ASSERT_TRUE(head) << path;
    EXPECT_EQ(head->status, 405) << path;
    EXPECT_EQ(head->get_header_value("Allow"), allow) << path;
  }
  // The note of one view still has it.
  auto view = client.Get("/api/v1/notes/" + id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 200);
  EXPECT_EQ(client.Get("/api/v1/notes/" + id)->status, 410);
}

TEST(Connections, TheTimeAnAnswerTakesIsNotTheClients) {
  TempDir dir;
  const std::string db = dir.file("notes.db");
  auto server = ServerProcess::start({"--db", db, "--request-timeout", "1"});
  ASSERT_TRUE(server) << server.error();
  const std::size_t size = 8 * 1024 * 1024;
  const std::string id = create_note(*server, size, "1");
  ASSERT_FALSE(id.empty());

  // A loaded store: another writer holds the database while the view waits
  // for it. The view is still unanswered well past the request timeout (the
  // time it spends waiting on the store is not the client's), and gets its
  // answer once the writer lets go.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  httplib::Client client(server->base_url());
  client.set_read_timeout(60);
  auto pending = std::async(std::launch::async, [&] { return client.Get("/api/v1/notes/" + id); });
  const bool answered_while_held = pending.wait_for(2500ms) == std::future_status::ready;
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  auto view = pending.get();
  EXPECT_FALSE(answered_while_held) << "answered while the store was held";
  ASSERT_TRUE(view) << httplib::to_string(view.error()) << server->log();
  EXPECT_EQ(view->status, 200);
  EXPECT_GT(view->body.size(), size);
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_NE(server->log().find("GET /api/v1/notes/" + id + " 200"), std::string::npos)
      << server->log();
}

}  // namespace
