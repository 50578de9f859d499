// quorrel-server's limits as a client meets them: rate limits, the
// per-address connection cap behind a trusted proxy, the storage cap, a full
// disk, the longest expiry, the most views, a database out of reach at start,
// and admin on a database that does not exist.

#include <fcntl.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "models/models.h"
#include "support/loopback_port.h"
#include "support/process.h"
#include "support/raw_connection.h"
#include "support/server_process.h"
#include "support/service_client.h"
#include "support/temp_dir.h"
#include "support/timed_requests.h"

namespace {

using test_support::client_of;
using test_support::RawConnection;
using test_support::ServerProcess;
using namespace std::chrono_literals;
using test_support::TempDir;

// A note of `content_bytes` bytes of sealed content (a multiple of 3).
std::string note_body(int index, std::size_t content_bytes = 24, std::string_view expiry = "null",
                      std::string_view views = "null") {
  std::string content(content_bytes / 3 * 4, 'A');
  const std::string tag = std::to_string(1000 + index);
  content.replace(0, tag.size(), tag);
  return R"({"encrypted_content":")" + content +
         R"(","salt":"AAECAwQFBgcICQoLDA0ODw==","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",)"
         R"("content_type":"markdown","expires_in_days":)" +
         std::string(expiry) + R"(,"max_views":)" + std::string(views) + "}";
}

std::string code_of(const httplib::Result& answer) {
  auto error = models::read<models::ApiError>(answer->body);
  return error ? error->code : "not an ApiError: " + answer->body;
}

TEST(Limits, AFloodingAddressIsThrottledWhileAnotherIsServed) {
  auto server =
      ServerProcess::start({"--db", ":memory:", "--rate-writes", "3", "--rate-reads", "0"});
  ASSERT_TRUE(server) << server.error();
  auto client = client_of(*server);
  for (int i = 0; i < 3; ++i) {
    auto created = client.Post("/api/v1/notes", note_body(i), "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
  }
  auto refused = client.Post("/api/v1/notes", note_body(3), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(code_of(refused), "RATE_LIMITED");
  EXPECT_EQ(refused->get_header_value("Retry-After"), "20");
  // The budget is the address's: a contact message is a write too.
  auto contact =
      client.Post("/api/v1/contact", R"({"name":"a","email":"b","subject":"c","message":"d"})",
                  "application/json");
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->status, 429);

  // Another address (this host as 127.0.0.2) is served.
  auto other = client_of(*server);
  other.set_interface("127.0.0.2");
  auto served = other.Post("/api/v1/notes", note_body(4), "application/json");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 201);

  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find(R"(quorrel_refusals_total{reason="rate_limited_writes"} 2)"),
            std::string::npos)
      << metrics->body;
}

// A trusted proxy carries many clients' connections: it is not held to the
// per-address cap, and each client it forwards has its own rate budget.
// Anyone else is.
TEST(Limits, TrustedProxyIsNotHeldToThePerAddressConnectionCap) {
  auto server = ServerProcess::start({"--db", ":memory:", "--max-connections-per-ip", "2",
                                      "--trusted-proxy", "127.0.0.2", "--rate-writes", "2"});
  ASSERT_TRUE(server) << server.error();
  const auto open_all = [&](const char* source, int count) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < count; ++i)
      held.push_back(std::make_unique<RawConnection>(*server, source));
    return held;
  };
  const auto status_line = [](RawConnection& connection, const std::string& request) {
    connection.send(request);
    const std::string answer = connection.receive_until("\r\n\r\n");
    return answer.substr(0, answer.find("\r\n"));
  };

  // Four connections from the proxy, all open at once, all served; the
  // third create from the same forwarded client meets its rate limit.
  auto proxied = open_all("127.0.0.2", 4);
  const char* clients[] = {"192.0.2.1", "192.0.2.1", "192.0.2.1", "192.0.2.9"};
  const char* expected[] = {"HTTP/1.1 201 Created", "HTTP/1.1 201 Created",
                            "HTTP/1.1 429 Too Many Requests", "HTTP/1.1 201 Created"};
  for (std::size_t i = 0; i < proxied.size(); ++i) {
    const std::string body = note_body(static_cast<int>(i));
    const std::string request =
        "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "X-Forwarded-For: " +
        std::string(clients[i]) + "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    EXPECT_EQ(status_line(*proxied[i], request), expected[i]) << "connection " << i;
  }

  // Of three from an untrusted address, one is closed unanswered (which one
  // depends on when the server accepts each).
  auto direct = open_all("127.0.0.3", 3);
  int served = 0;
  int closed = 0;
  for (auto& connection : direct) {
    const std::string status = status_line(*connection, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    served += status == "HTTP/1.1 200 OK";
    closed += status.empty() && connection->closed_within(0s);
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(closed, 1);
}

TEST(Limits, StorageCapAnswers507AndHealthSaysWhy) {
  // Notes of 724 and 276 bytes stored (content, salt and nonce) fill it exactly.
  auto server = ServerProcess::start({"--db", ":memory:", "--max-storage", "1000"});
  ASSERT_TRUE(server) << server.error();
  auto client = client_of(*server);
  auto first = client.Post("/api/v1/notes", note_body(1, 501), "application/json");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 201) << first->body;
  auto second = client.Post("/api/v1/notes", note_body(2, 501), "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 507);
  EXPECT_EQ(code_of(second), "STORAGE_FULL");
  // What was stored is still served.
  const auto id = models::read<models::CreateNoteResponse>(first->body)->id;
  EXPECT_EQ(client.Get("/api/v1/notes/" + id)->status, 200);
  auto metrics = client.Get("/metrics");
  EXPECT_NE(metrics->body.find(R"(quorrel_refusals_total{reason="storage_full"} 1)"),
            std::string::npos);
  // Another note fits: still ok.
  auto health = client.Get("/healthz");
  EXPECT_EQ(health->status, 200);
  ASSERT_EQ(client.Post("/api/v1/notes", note_body(3, 165), "application/json")->status, 201);
  health = client.Get("/healthz");
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "storage full\n");
}

// Creates sent together are each checked against the others in flight, not
// only against what was stored before them: no more are stored than fit.
TEST(Limits, ConcurrentCreatesNeverPassTheStorageCap) {
  auto server =
      ServerProcess::start({"--db", ":memory:", "--max-storage", "1000000", "--rate-writes", "0"});
  ASSERT_TRUE(server) << server.error();
  // Each stores 133332 + 24 + 32 bytes: 7 fit in 1000000.
  constexpr int kCreates = 40;
  constexpr int kFit = 7;
  std::latch start(kCreates);
  std::atomic<int> created = 0;
  std::atomic<int> full = 0;
  std::atomic<int> unexpected = 0;
  std::vector<std::thread> senders;
  for (int i = 0; i < kCreates; ++i) {
    senders.emplace_back([&, i] {
      auto client = client_of(*server);
      const std::string body = note_body(i, 100000);
      start.arrive_and_wait();
      auto answer = client.Post("/api/v1/notes", body, "application/json");
      const int status = answer ? answer->status : 0;
      (status == 201 ? created : status == 507 ? full : unexpected)++;
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(created, kFit);
  EXPECT_EQ(full, kCreates - kFit);
  EXPECT_EQ(unexpected, 0);
}

TEST(Limits, LongestExpiryIsTheOperatorsAndTheClientIsToldIt) {
  auto server = ServerProcess::start({"--db", ":memory:", "--max-expiry-days", "7"});
  ASSERT_TRUE(server) << server.error();
  auto client = client_of(*server);
  for (const char* expiry : {"30", "null"}) {
    auto refused = client.Post("/api/v1/notes", note_body(1, 24, expiry), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << expiry;
    EXPECT_EQ(refused->body,
              R"({"error":"This service keeps notes at most 7 days","code":"VALIDATION_ERROR"})");
  }
  for (const char* expiry : {"1", "7"}) {
    EXPECT_EQ(client.Post("/api/v1/notes", note_body(2, 24, expiry), "application/json")->status,
              201)
        << expiry;
  }
}

TEST(Limits, MostViewsAreTheOperatorsAndTheClientIsToldThem) {
  auto server = ServerProcess::start({"--db", ":memory:", "--max-views", "3"});
  ASSERT_TRUE(server) << server.error();
  auto client = client_of(*server);
  for (const char* views : {"5", "null"}) {
    auto refused = client.Post("/api/v1/notes", note_body(1, 24, "7", views), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << views;
    EXPECT_EQ(
        refused->body,
        R"({"error":"This service keeps notes for at most 3 views","code":"VALIDATION_ERROR"})");
  }
  for (const char* views : {"1", "3"}) {
    EXPECT_EQ(
        client.Post("/api/v1/notes", note_body(2, 24, "7", views), "application/json")->status, 201)
        << views;
  }
  // The page is told, so that it offers only what is taken.
  EXPECT_NE(client.Get("/")->body.find(R"(<meta name="max-views" content="3">)"),
            std::string::npos);
}

// A file system of a few megabytes in `dir`, unmounted when dropped.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Fills what is left with one file; false if the disk never filled.
  bool fill() const {
    std::FILE* filler = std::fopen((dir_ + "/filler").c_str(), "wb");
    if (filler == nullptr) return false;
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    const bool full = errno == ENOSPC;
    std::fclose(filler);
    return full;
  }
  void free_space() const { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(Limits, AFullDiskAnswers507ServesUnlimitedNotesAndRecovers) {
  TempDir dir;
  SmallFileSystem disk(dir.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root (as in CI)";
  auto server = ServerProcess::start({"--db", dir.file("disk/notes.db")});
  ASSERT_TRUE(server) << server.error();
  auto client = client_of(*server);
  auto create = [&](const std::string& body) {
    auto answer = client.Post("/api/v1/notes", body, "application/json");
    return answer ? answer->status : 0;
  };
  auto id_of = [&](const std::string& body) {
    auto answer = client.Post("/api/v1/notes", body, "application/json");
    return answer && answer->status == 201
               ? models::read<models::CreateNoteResponse>(answer->body)->id
               : std::string();
  };
  const std::string unlimited = id_of(note_body(1));
  const std::string limited = id_of(note_body(2, 24, "null", "5"));
  ASSERT_FALSE(unlimited.empty());
  ASSERT_FALSE(limited.empty());
  ASSERT_TRUE(disk.fill());

  int status = 201;
  for (int i = 0; i < 50 && status == 201; ++i) status = create(note_body(10 + i, 30000));
  ASSERT_EQ(status, 507);
  auto report =
      client.Post("/api/v1/reports", R"({"note_ids":["x"],"reason":"spam"})", "application/json");
  EXPECT_EQ(report->status, 507);
  EXPECT_EQ(client.Get("/api/v1/notes/" + unlimited)->status, 200);
  auto limited_view = client.Get("/api/v1/notes/" + limited);
  EXPECT_EQ(limited_view->status, 503);
  EXPECT_FALSE(limited_view->get_header_value("Retry-After").empty());
  auto health = client.Get("/healthz");
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "storage full\n");

  disk.free_space();
  EXPECT_EQ(create(note_body(99)), 201);
  EXPECT_EQ(client.Get("/healthz")->status, 200);
  auto view = client.Get("/api/v1/notes/" + limited);
  ASSERT_EQ(view->status, 200);
  EXPECT_EQ(models::read<models::NoteResponse>(view->body)->view_count, 1);
  EXPECT_EQ(client.Get("/api/v1/notes/" + unlimited)->status, 200);
  EXPECT_EQ(server->log().find(" 500 "), std::string::npos) << server->log();
}

TEST(Limits, StartsWhilePostgresIsOutOfReachAndAnswers503) {
  auto server = ServerProcess::start(
      {"--db", "postgresql://nobody@127.0.0.1:" +
                   std::to_string(test_support::unused_loopback_port()) + "/none"});
  ASSERT_TRUE(server) << server.error();
  auto client = client_of(*server);
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "database unavailable\n");
  auto create = client.Post("/api/v1/notes", note_body(1), "application/json");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 503);
  EXPECT_EQ(code_of(create), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(client.Get("/metrics")->status, 200);
}

// --db-timeout bounds the whole of a request's wait on the database: with
// another process holding the write lock, writes arriving while the writer
// waits for it answer within it too, not after one timeout for each group
// before them, and views that need no write are served meanwhile.
TEST(Limits, EveryRequestAnswersWithinTheDatabaseTimeoutWhileTheFileIsLocked) {
  TempDir dir;
  const std::string db = dir.file("notes.db");
  auto server = ServerProcess::start(
      {"--db", db, "--db-timeout", "2", "--rate-writes", "0", "--rate-reads", "0"});
  ASSERT_TRUE(server) << server.error();
  auto client = client_of(*server);
  auto id_of = [&](const std::string& body) {
    auto answer = client.Post("/api/v1/notes", body, "application/json");
    return answer && answer->status == 201
               ? models::read<models::CreateNoteResponse>(answer->body)->id
               : std::string();
  };
  const std::string open = id_of(note_body(1));
  const std::string limited = id_of(note_body(2, 24, "null", "5"));
  ASSERT_FALSE(open.empty() || limited.empty());

  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &locker), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closer(locker, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::array<std::string, 3>> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back({"GET", "/api/v1/notes/" + open, ""});
    requests.push_back({"GET", "/api/v1/notes/" + limited, ""});
    requests.push_back({"POST", "/api/v1/notes", note_body(10 + i)});
  }
  // Spread over most of a timeout, so that later writes find the writer
  // waiting already.
  const auto answers = test_support::send_together(*server, requests, 80ms);
  ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& [status, retry_after, seconds] = answers[i];
    const bool needs_write = requests[i][1] != "/api/v1/notes/" + open;
    EXPECT_EQ(status, needs_write ? 503 : 200) << requests[i][0] << " " << requests[i][1];
    if (needs_write) {
      EXPECT_FALSE(retry_after.empty());
    }
    // Two seconds of timeout, and time to spare for a busy machine; twice
    // the timeout would be a second wait.
    EXPECT_LT(seconds, 3.5) << requests[i][0] << " " << requests[i][1];
  }
  auto after = client.Get("/api/v1/notes/" + limited);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// `args` run by quorrel-server to its end: its exit status and standard error.
std::pair<int, std::string> run_admin(const std::vector<std::string>& args) {
  auto ran = test_support::run_process(QUORREL_SERVER_BINARY, args);
  return {ran.exit_code, std::move(ran.err)};
}

// A mistyped database is refused by every admin command, never created and
// never given the notes tables: admin reads it, and `copy` only reads its source.
TEST(Limits, AdminRefusesADatabaseThatDoesNotExistOrHoldsNoNotes) {
  TempDir dir;
  const std::string missing = dir.file("missing.db");
  const std::string other = dir.file("other.db");  // an SQLite file of something else
  {
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(nullptr, &sqlite3_close);
    sqlite3* opened = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &opened), SQLITE_OK);
    db.reset(opened);
    ASSERT_EQ(sqlite3_exec(opened, "CREATE TABLE things (x)", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const std::string destination = dir.file("copy.db");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"admin", "--db", missing, "reports"}, "no such file"},
      {{"admin", "--db", other, "reports"}, "holds no notes tables"},
      {{"admin", "copy", "--from", missing, "--to", destination}, "source database"},
      {{"admin", "copy", "--from", other, "--to", destination}, "holds no notes tables"},
  };
  for (const auto& [args, says] : cases) {
    auto [status, errors] = run_admin(args);
    EXPECT_EQ(status, 1) << args[1] << " " << args[2] << ": " << errors;
    EXPECT_NE(errors.find(says), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(std::filesystem::exists(destination));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(other.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* tables = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &tables, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(tables), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(tables, 0), 1);
  sqlite3_finalize(tables);
  sqlite3_close(db);
}

}  // namespace
