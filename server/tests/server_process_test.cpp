// quorrel-server as a process: durability across a kill (amid a burst too), the HTTP layer's
// limits, the request log, TLS, the clock option and a clean stop.

#include <httplib.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/models.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

using test_support::ServerProcess;

std::string note_body(std::string_view content, std::string_view expiry = "null",
                      std::string_view views = "null") {
  return R"({"encrypted_content":")" + std::string(content) +
         R"(","salt":"AAECAwQFBgcICQoLDA0ODw==","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",)"
         R"("content_type":"markdown","expires_in_days":)" +
         std::string(expiry) + R"(,"max_views":)" + std::string(views) + "}";
}

// Sealed content of `index`: distinct, valid Base64 of 18 bytes.
std::string sealed(int index) {
  std::string text = "AAECAwQFBgcICQoLDA0ODxAR";
  text.replace(0, 4, std::to_string(1000 + index));
  return text;
}

class Connection {
 public:
  explicit Connection(const ServerProcess& server) : client_(server.base_url()) {
    client_.set_connection_timeout(5);
    client_.set_read_timeout(10);
  }

  httplib::Result post(const std::string& path, const std::string& body) {
    return client_.Post(path.c_str(), body, "application/json");
  }
  httplib::Result get(const std::string& path) { return client_.Get(path.c_str()); }
  httplib::Result remove(const std::string& path, const std::string& body) {
    return client_.Delete(path.c_str(), body, "application/json");
  }

  models::CreateNoteResponse create(const std::string& body) {
    auto answer = post("/api/v1/notes", body);
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->status, 201) << answer->body;
    return models::read<models::CreateNoteResponse>(answer->body)
        .value_or(models::CreateNoteResponse{});
  }

 private:
  httplib::Client client_;
};

std::string note_path(const std::string& id) {
  return "/api/v1/notes/" + id;
}

TEST(ServerProcess, NotesSurviveAKillAndRestart) {
  TempDir dir;
  const std::string db = dir.file("notes.db");
  std::vector<models::CreateNoteResponse> kept;
  models::CreateNoteResponse deleted;
  models::CreateNoteResponse used_up;
  {
    auto server = ServerProcess::start({"--db", db});
    ASSERT_TRUE(server) << server.error();
    Connection connection(*server);
    for (int i = 0; i < 20; ++i) kept.push_back(connection.create(note_body(sealed(i))));
    deleted = connection.create(note_body(sealed(100)));
    used_up = connection.create(note_body(sealed(101), "null", "1"));
    auto removal = connection.remove(
        note_path(deleted.id),
        models::write(models::DeleteNoteRequest{deleted.deletion_token.value_or("")}));
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->status, 204);
    auto view = connection.get(note_path(used_up.id));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->status, 200);
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
  }

  auto server = ServerProcess::start({"--db", db});
  ASSERT_TRUE(server) << server.error();
  Connection connection(*server);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto view = connection.get(note_path(kept[i].id));
    ASSERT_TRUE(view);
    ASSERT_EQ(view->status, 200) << view->body;
    auto note = models::read<models::NoteResponse>(view->body);
    ASSERT_TRUE(note) << view->body;
    EXPECT_EQ(note->encrypted_content, sealed(static_cast<int>(i)));
  }
  EXPECT_EQ(connection.get(note_path(deleted.id))->status, 404);
  EXPECT_EQ(connection.get(note_path(used_up.id))->status, 410);
}

// Creates committed together in one group are each answered only once the
// group is on disk: a kill amid a burst of them loses none that was answered.
TEST(ServerProcess, EveryAnsweredCreateSurvivesAKillAmidABurst) {
  TempDir dir;
  const std::string db = dir.file("notes.db");
  std::mutex mutex;
  std::condition_variable answered_more;
  std::vector<std::pair<int, std::string>> answered;  // (content index, note ID)
  {
    // Six clients at full speed from one address: no rate limit.
    auto server = ServerProcess::start({"--db", db, "--rate-writes", "0"});
    ASSERT_TRUE(server) << server.error();
    std::vector<std::jthread> clients;
    for (int client = 0; client < 6; ++client) {
      clients.emplace_back([&, client] {
        Connection connection(*server);
        for (int i = 0; i < 2000; ++i) {
          const int index = client * 10000 + i;
          auto answer = connection.post("/api/v1/notes", note_body(sealed(index)));
          if (!answer || answer->status != 201) return;  // killed
          auto created = models::read<models::CreateNoteResponse>(answer->body);
          std::lock_guard lock(mutex);
          answered.emplace_back(index, created ? created->id : std::string());
          answered_more.notify_all();
        }
      });
    }
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(answered_more.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return answered.size() >= 60; }));
    }
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
  }

  auto server = ServerProcess::start({"--db", db});
  ASSERT_TRUE(server) << server.error();
  Connection connection(*server);
  for (const auto& [index, id] : answered) {
    auto view = connection.get(note_path(id));
    ASSERT_TRUE(view);
    ASSERT_EQ(view->status, 200) << id << ": " << view->body;
    auto note = models::read<models::NoteResponse>(view->body);
    ASSERT_TRUE(note) << view->body;
    EXPECT_EQ(note->encrypted_content, sealed(index));
  }
}

TEST(ServerProcess, ClockOffsetLetsNotesExpireWithoutWaiting) {
  TempDir dir;
  const std::string db = dir.file("notes.db");
  models::CreateNoteResponse note;
  {
    auto server = ServerProcess::start({"--db", db});
    ASSERT_TRUE(server) << server.error();
    note = Connection(*server).create(note_body(sealed(1), "1"));
  }
  auto server = ServerProcess::start({"--db", db, "--clock-offset", "86400"});
  ASSERT_TRUE(server) << server.error();
  auto view = Connection(*server).get(note_path(note.id));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 410);
  EXPECT_EQ(models::read<models::ApiError>(view->body)->code, "NOTE_GONE");
}

TEST(ServerProcess, HttpLayerAnswersMalformedRequestsWithApiErrors) {
  // The server may answer 413 and close while a body is still being sent; the
  // write that then fails must not kill this test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  auto server = ServerProcess::start({"--db", ":memory:", "--max-body", "1K"});
  ASSERT_TRUE(server) << server.error();
  const std::string big(2000, 'a');
  // Each request goes out on a connection of its own.
  auto post = [&](const httplib::Headers& headers, const std::string& body, bool chunked) {
    httplib::Client client(server->base_url());
    if (!chunked) return client.Post("/api/v1/notes", headers, body, "application/json");
    return client.Post(
        "/api/v1/notes", headers,
        [&](std::size_t offset, httplib::DataSink& sink) {
          // Several chunks, each under the limit, together over it.
          const std::size_t piece = std::min<std::size_t>(500, body.size() - offset);
          sink.write(body.data() + offset, piece);
          if (offset + piece == body.size()) sink.done();
          return true;
        },
        "application/json");
  };
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
    bool chunked;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"over the limit", {}, big, false, 413, "PAYLOAD_TOO_LARGE"},
      {"chunked over the limit", {}, big, true, 413, "PAYLOAD_TOO_LARGE"},
      {"compressed",
       {{"Content-Encoding", "gzip"}},
       "\x1f\x8b",
       false,
       415,
       "UNSUPPORTED_MEDIA_TYPE"},
      {"bad JSON", {}, "{\"salt\":", false, 400, "INVALID_REQUEST"},
      {"chunked bad JSON", {}, "{\"salt\":", true, 400, "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.headers, c.body, c.chunked);
    // The server answers 413 and closes as soon as the limit is passed; this
    // test client, still sending chunks, may then only see its write fail.
    if (!answer && c.status == 413 && answer.error() == httplib::Error::Write) continue;
    ASSERT_TRUE(answer) << c.name << ": " << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status) << c.name;
    auto error = models::read<models::ApiError>(answer->body);
    ASSERT_TRUE(error) << c.name << ": " << answer->body;
    EXPECT_EQ(error->code, c.code) << c.name;
  }

  httplib::Client client(server->base_url());
  auto form = client.Post("/api/v1/contact", "name=a", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
  auto unknown = client.Get("/index.html");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(unknown->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(models::read<models::ApiError>(unknown->body)->code, "NOT_FOUND");
  // A decoded path holding a line break still reaches the service's routing.
  auto odd_path = client.Get("/api/v1/notes/a%0Ab");
  ASSERT_TRUE(odd_path);
  EXPECT_EQ(models::read<models::ApiError>(odd_path->body)->code, "NOTE_NOT_FOUND");
}

TEST(ServerProcess, LogHasOneLinePerRequestAndNoSecrets) {
  auto server = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(server) << server.error();
  Connection connection(*server);
  const auto note = connection.create(note_body(sealed(7)));
  ASSERT_TRUE(note.deletion_token);
  connection.post("/api/v1/reports",
                  R"({"note_ids":[")" + note.id +
                      R"("],"reason":"spam","description":"Password: hunter2-secret",)"
                      R"("reporter_email":"reporter@example.org"})");
  connection.remove(note_path(note.id),
                    models::write(models::DeleteNoteRequest{*note.deletion_token}));
  connection.get(note_path(note.id));
  EXPECT_EQ(server->stop(SIGTERM), 0);

  const std::string log = server->log();
  for (const std::string& expected :
       {std::string(" POST /api/v1/notes 201 "), std::string(" POST /api/v1/reports 201 "),
        " DELETE " + note_path(note.id) + " 204 ", " GET " + note_path(note.id) + " 404 "}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << " in\n" << log;
  }
  for (const std::string& secret : {*note.deletion_token, std::string("hunter2-secret"),
                                    std::string("reporter@example.org"), sealed(7)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
  EXPECT_NE(log.find("quorrel-server stopped"), std::string::npos) << log;
}

// Each line of `log` parsed as a JSON object; a line that is not one fails the test.
std::vector<nlohmann::json> json_lines(const std::string& log) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line;
    if (parsed.is_object()) lines.push_back(std::move(parsed));
  }
  EXPECT_EQ(start, log.size()) << "unfinished last line in\n" << log;
  return lines;
}

TEST(ServerProcess, JsonLogIsJsonFromFirstLineToLast) {
  TempDir dir;
  const std::string db = dir.file("notes.db");
  auto server =
      ServerProcess::start({"--db", db, "--log-format", "json", "--metrics-listen", "127.0.0.1:0"});
  ASSERT_TRUE(server) << server.error();
  Connection connection(*server);
  connection.create(note_body(sealed(3)));
  server->signal(SIGHUP);
  ASSERT_TRUE(server->wait_for_log("SIGHUP", std::chrono::seconds(30))) << server->log();
  EXPECT_EQ(server->stop(SIGTERM), 0);

  std::vector<std::string> events;
  bool created_logged = false;
  for (const auto& line : json_lines(server->log())) {
    EXPECT_TRUE(line.contains("time")) << line;
    if (line.contains("event")) {
      events.push_back(line["event"]);
      EXPECT_TRUE(line["message"].is_string()) << line;
      EXPECT_TRUE(line["level"] == "info" || line["level"] == "warning") << line;
    } else {
      created_logged |= line["method"] == "POST" && line["status"] == 201;
    }
  }
  EXPECT_TRUE(created_logged) << server->log();
  EXPECT_EQ(events, (std::vector<std::string>{"serving_metrics", "serving", "tls_reload",
                                              "stopping", "stopped"}))
      << server->log();

  // The admin commands keep their plain text.
  const auto listed =
      test_support::run_process(QUORREL_SERVER_BINARY, {"admin", "--db", db, "reports"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "No open reports.\n");
  EXPECT_EQ(listed.err, "");

  // A start that fails says why in the same format.
  const auto failed = test_support::run_process(
      QUORREL_SERVER_BINARY, {"--db", dir.file("missing/notes.db"), "--log-format", "json"});
  EXPECT_EQ(failed.exit_code, 1);
  const auto failure = json_lines(failed.err);
  ASSERT_EQ(failure.size(), 1u) << failed.err;
  EXPECT_EQ(failure[0]["event"], "startup_failed");
  EXPECT_EQ(failure[0]["level"], "error");
  EXPECT_NE(failure[0]["message"].get<std::string>().find("cannot open the database"),
            std::string::npos)
      << failed.err;
}

TEST(ServerProcess, StopsCleanlyOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    auto server = ServerProcess::start({"--db", ":memory:"});
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(server->stop(signal), 0) << signal;
  }
}

TEST(ServerProcess, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem");
  const std::string key = dir.file("key.pem");
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);

  auto server = ServerProcess::start({"--db", ":memory:", "--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(server->base_url().starts_with("https://127.0.0.1:")) << server->base_url();

  httplib::Client client(server->base_url());
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  auto answer = client.Get("/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 404);
}

TEST(ServerProcess, StartupProblemsEndTheProcessWithAMessage) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* status;
    const char* message;
  };
  const Case cases[] = {
      {{"--bogus"}, "exit status 2", "unexpected argument '--bogus' found"},
      {{"--db", dir.file("missing/notes.db")}, "exit status 1", "cannot open the database"},
      {{"--db", ":memory:", "--tls-cert", dir.file("none.pem"), "--tls-key", dir.file("none.key")},
       "exit status 1",
       "cannot load the TLS certificate"},
  };
  for (const auto& c : cases) {
    auto server = ServerProcess::start(c.args);
    ASSERT_FALSE(server) << c.message;
    EXPECT_NE(server.error().find(c.status), std::string::npos) << server.error();
    EXPECT_NE(server.error().find(c.message), std::string::npos) << server.error();
  }

  auto first = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(first) << first.error();
  const std::string address = first->base_url().substr(std::string("http://").size());
  auto second = ServerProcess::start({"--db", ":memory:", "--listen", address});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("cannot listen on " + address), std::string::npos)
      << second.error();
}

}  // namespace
