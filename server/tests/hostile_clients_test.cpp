// quorrel-server against clients that hold connections open, trickle their
// requests, frame bodies ambiguously or will not let it stop. The slow
// clients connect from other loopback addresses (Linux lets a socket bind
// any 127.x source), as they would from other hosts.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_connection.h"
#include "support/server_process.h"
#include "support/tcp_table.h"

namespace {

using test_support::RawConnection;
using test_support::ServerProcess;
using namespace std::chrono_literals;

const std::string kNote =
    R"({"encrypted_content":"AAECAwQFBgcICQoLDA0ODxAR","salt":"AAECAwQFBgcICQoLDA0ODw==",)"
    R"("nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","content_type":"markdown",)"
    R"("expires_in_days":null,"max_views":null})";

// Connections that send one more byte every 100 ms, as long as it lives.
class Tricklers {
 public:
  void add(std::unique_ptr<RawConnection> connection) {
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
  }
  void start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        {
          std::lock_guard lock(mutex_);
          for (auto& connection : connections_) connection->send("a");
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<RawConnection>> connections_;
  std::jthread thread_;
};

std::unique_ptr<RawConnection> trickling(const ServerProcess& server, const char* source,
                                         std::string_view start) {
  auto connection = std::make_unique<RawConnection>(server, source);
  connection->send(start);
  return connection;
}

// Connections waiting in the listen backlog of the server's port, as the
// kernel counts them in /proc/net/tcp; -1 while nothing listens there.
int listen_backlog(const ServerProcess& server) {
  constexpr int kListen = 0x0A;
  for (const auto& socket : test_support::tcp_sockets()) {
    if (socket.state == kListen && socket.local_port == server.port()) {
      return static_cast<int>(socket.receive_queue);
    }
  }
  return -1;
}

// Waits until the server has accepted every connection made so far.
bool all_accepted(const ServerProcess& server) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (listen_backlog(server) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sends `head`, a request's head that asks for a go-ahead before its body,
// and waits for it: the server has then taken the request in.
bool taken_in(RawConnection& connection, const std::string& head) {
  return connection.send(head) &&
         connection.receive_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n");
}

httplib::Result create_note(const ServerProcess& server) {
  httplib::Client client(server.base_url());
  client.set_connection_timeout(10);
  client.set_read_timeout(20);
  return client.Post("/api/v1/notes", kNote, "application/json");
}

TEST(HostileClients, SlowAndIdleConnectionsDoNotHoldUpOthers) {
  auto server = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(server) << server.error();
  // Far more than the service has threads: 40 trickling their headers, 40
  // trickling a declared body, 40 idle.
  Tricklers tricklers;
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    tricklers.add(trickling(*server, "127.0.0.2", "POST /api/v1/notes HTTP/1.1\r\nX-Pad: "));
    tricklers.add(trickling(*server, "127.0.0.2",
                            "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: "
                            "application/json\r\nContent-Length: 100000\r\n\r\n"));
    idle.push_back(std::make_unique<RawConnection>(*server, "127.0.0.3"));
  }
  tricklers.start();
  // Some are refused at the cap per address; the rest are the server's.
  ASSERT_TRUE(all_accepted(*server));

  for (int i = 0; i < 5; ++i) {
    auto answer = create_note(*server);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 201) << answer->body;
  }
}

TEST(HostileClients, RequestsTooSlowAreClosedAtTheirDeadline) {
  auto server =
      ServerProcess::start({"--db", ":memory:", "--request-timeout", "1", "--min-body-rate", "1K"});
  ASSERT_TRUE(server) << server.error();
  // Bytes keep coming, which resets any timeout that counts silence only.
  Tricklers tricklers;
  auto headers = std::make_unique<RawConnection>(*server, "127.0.0.2");
  auto body = std::make_unique<RawConnection>(*server, "127.0.0.2");
  RawConnection* headers_seen = headers.get();
  RawConnection* body_seen = body.get();
  headers->send("GET /api/v1/notes/slow-headers HTTP/1.1\r\nX-Pad: ");
  body->send(
      "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n");
  tricklers.add(std::move(headers));
  tricklers.add(std::move(body));
  tricklers.start();

  for (RawConnection* connection : {headers_seen, body_seen}) {
    bool closed = false;
    connection->receive(15s, &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(server->stop(SIGTERM), 0);
  const std::string log = server->log();
  EXPECT_NE(log.find("- /api/v1/notes/slow-headers 408 - (closed unanswered: headers not in "
                     "time)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST /api/v1/notes 408 "), std::string::npos) << log;
}

TEST(HostileClients, ConnectionCaps) {
  // Per client address: of five connections from one address, one is
  // refused (which one depends on when the server accepts each), and other
  // addresses are still served.
  {
    auto server = ServerProcess::start({"--db", ":memory:", "--max-connections-per-ip", "4"});
    ASSERT_TRUE(server) << server.error();
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 5; ++i) {
      held.push_back(std::make_unique<RawConnection>(*server, "127.0.0.2"));
    }
    // Watch them all for the first refusal, then a moment more for another.
    std::vector<bool> closed(held.size(), false);
    const auto count_closed = [&](std::chrono::milliseconds wait) {
      for (std::size_t i = 0; i < held.size(); ++i) {
        bool now_closed = false;
        if (!closed[i]) held[i]->receive(wait, &now_closed);
        if (now_closed) closed[i] = true;
      }
      return std::count(closed.begin(), closed.end(), true);
    };
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (count_closed(20ms) == 0 && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_EQ(count_closed(200ms), 1);
    auto answer = create_note(*server);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 201);
  }
  // In all: past the cap a request is answered 503 at once instead of
  // waiting for a free slot. The held connections are counted just after
  // the server accepts them, so a request answered otherwise is tried again.
  auto server = ServerProcess::start(
      {"--db", ":memory:", "--max-connections", "3", "--max-connections-per-ip", "0"});
  ASSERT_TRUE(server) << server.error();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(*server, "127.0.0.2"));
  }
  ASSERT_TRUE(all_accepted(*server));
  std::string answer;
  for (int attempt = 0; attempt < 20; ++attempt) {
    RawConnection late(*server, "127.0.0.3");
    late.send("GET /api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA HTTP/1.1\r\nHost: x\r\n\r\n");
    answer = late.receive_answer();
    if (answer.starts_with("HTTP/1.1 503 ")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("code":"SERVICE_UNAVAILABLE")"), std::string::npos) << answer;
}

TEST(HostileClients, AmbiguousBodyFramingIsRefused) {
  auto server = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(server) << server.error();
  const std::string length = std::to_string(kNote.size());
  const std::string start =
      "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"two different lengths",
       start + "Content-Length: " + length + "\r\nContent-Length: 5\r\n\r\n" + kNote},
      {"length and chunked",
       start + "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n\r\n" + kNote},
      {"signed length", start + "Content-Length: +" + length + "\r\n\r\n" + kNote},
      {"unknown transfer coding", start + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      // The HTTP server takes neither for chunked, and would wait for a body.
      {"chunked and a space", start + "Transfer-Encoding: chunked \r\n\r\n0\r\n\r\n"},
      {"chunked and a tab", start + "Transfer-Encoding: chunked\t\r\n\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection connection(*server, "127.0.0.1");
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    bool closed = false;
    const std::string answer = connection.receive(10s, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << c.name << ": " << answer;
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_EQ(server->log().find(" 201 "), std::string::npos) << server->log();
  // Every refusal is logged, those libmicrohttpd makes itself without the method.
  std::size_t logged = 0;
  for (std::size_t at = 0;
       (at = server->log().find(" /api/v1/notes 400 ", at)) != std::string::npos; ++at) {
    ++logged;
  }
  EXPECT_EQ(logged, std::size(cases)) << server->log();
}

// One request on its own connection from 127.0.0.1; the whole answer.
std::string round_trip(const ServerProcess& server, const std::string& request) {
  RawConnection connection(server, "127.0.0.1");
  if (!connection.send(request)) return {};
  return connection.receive_answer();
}

std::string header_value(const std::string& answer, const std::string& name) {
  const std::size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

TEST(HostileClients, Http11WantsExactlyOneHost) {
  auto server = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(server) << server.error();
  for (const char* request :
       {"GET /healthz HTTP/1.1\r\n\r\n", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}) {
    const std::string answer = round_trip(*server, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_NE(answer.find("exactly one Host"), std::string::npos) << answer;
  }
  EXPECT_TRUE(
      round_trip(*server, "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n").starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(round_trip(*server, "GET /healthz HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

TEST(HostileClients, RequestIdsComeFromTrustedProxiesOnly) {
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Request-Id: proxy-7\r\n\r\n";
  auto trusting = ServerProcess::start({"--db", ":memory:", "--trusted-proxy", "127.0.0.1"});
  ASSERT_TRUE(trusting) << trusting.error();
  EXPECT_EQ(header_value(round_trip(*trusting, request), "X-Request-Id"), "proxy-7");
  // A malformed one is replaced even from a trusted proxy.
  const std::string made = header_value(
      round_trip(*trusting, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Request-Id: a b\r\n\r\n"),
      "X-Request-Id");
  EXPECT_EQ(made.size(), 16u) << made;

  auto wary = ServerProcess::start({"--db", ":memory:", "--trusted-proxy", "10.0.0.0/8"});
  ASSERT_TRUE(wary) << wary.error();
  const std::string first = header_value(round_trip(*wary, request), "X-Request-Id");
  const std::string second = header_value(round_trip(*wary, request), "X-Request-Id");
  EXPECT_EQ(first.size(), 16u) << first;
  EXPECT_NE(first, second);
  // Refusals by the HTTP layer carry one too.
  EXPECT_EQ(header_value(round_trip(*wary, "GET /healthz HTTP/1.1\r\n\r\n"), "X-Request-Id").size(),
            16u);
}

TEST(HostileClients, EveryAnswerIsCountedOnce) {
  auto server = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(server) << server.error();
  // Refused by the HTTP layer: no Host, a compressed body; answered by the
  // handler: a health check.
  round_trip(*server, "GET /healthz HTTP/1.1\r\n\r\n");
  round_trip(*server,
             "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
             "Content-Length: 0\r\n\r\n");
  round_trip(*server, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::vector<std::string> lines = {
      R"(quorrel_http_requests_total{endpoint="/healthz",method="GET",status="400"} 1)",
      R"(quorrel_http_requests_total{endpoint="/api/v1/notes",method="POST",status="415"} 1)",
      R"(quorrel_http_requests_total{endpoint="/healthz",method="GET",status="200"} 1)",
  };
  // An answer is counted once sent, which may be just after the client has it.
  std::string page;
  const auto all_counted = [&] {
    return std::ranges::all_of(lines, [&](const auto& line) { return page.contains(line); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    page = round_trip(*server, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  } while (!all_counted() && std::chrono::steady_clock::now() < deadline);
  for (const auto& line : lines) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "\nin:\n" << page;
  }
}

// A body that will not finish: its request taken in, then a byte now and
// then once the tricklers start; none when the server did not take it in.
std::unique_ptr<RawConnection> stuck_upload(const ServerProcess& server) {
  auto connection = std::make_unique<RawConnection>(server, "127.0.0.2");
  if (!taken_in(*connection,
                "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n")) {
    return nullptr;
  }
  return connection;
}

TEST(HostileClients, StopLetsRequestsFinishWithinTheGraceOnly) {
  auto server =
      ServerProcess::start({"--db", ":memory:", "--min-body-rate", "1", "--shutdown-grace", "4"});
  ASSERT_TRUE(server) << server.error();
  // Both requests are taken in before the signal: later ones are refused.
  auto stuck = stuck_upload(*server);
  ASSERT_TRUE(stuck);
  Tricklers tricklers;
  tricklers.add(std::move(stuck));
  tricklers.start();
  // A request under way when the signal comes is still answered.
  RawConnection finishing(*server, "127.0.0.1");
  ASSERT_TRUE(
      taken_in(finishing,
               "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Expect: 100-continue\r\nContent-Length: " +
                   std::to_string(kNote.size()) + "\r\n\r\n"));

  server->signal(SIGTERM);
  ASSERT_TRUE(server->wait_for_log("stopping: requests in progress", 30s)) << server->log();
  finishing.send(kNote);
  const std::string answer = finishing.receive_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;
  // The stuck upload would hold the stop forever; the grace ends it.
  EXPECT_EQ(server->stop(0), 0);
  const std::string log = server->log();
  EXPECT_NE(log.find("POST /api/v1/notes 503 "), std::string::npos) << log;
  EXPECT_NE(log.find("quorrel-server stopped"), std::string::npos) << log;
}

TEST(HostileClients, ASecondSignalStopsAtOnce) {
  auto server =
      ServerProcess::start({"--db", ":memory:", "--min-body-rate", "1", "--shutdown-grace", "600"});
  ASSERT_TRUE(server) << server.error();
  auto stuck = stuck_upload(*server);
  ASSERT_TRUE(stuck);
  Tricklers tricklers;
  tricklers.add(std::move(stuck));
  tricklers.start();
  server->signal(SIGTERM);
  ASSERT_TRUE(server->wait_for_log("stopping: requests in progress", 30s)) << server->log();
  EXPECT_EQ(server->stop(SIGINT), 0);
  EXPECT_NE(server->log().find("stopping at once"), std::string::npos) << server->log();
}

}  // namespace
