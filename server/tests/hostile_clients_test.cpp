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
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace {

using test_support::ServerProcess;
using namespace std::chrono_literals;

const std::string kNote =
    R"({"encrypted_content":"AAECAwQFBgcICQoLDA0ODxAR","salt":"AAECAwQFBgcICQoLDA0ODw==",)"
    R"("nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","content_type":"markdown",)"
    R"("expires_in_days":null,"max_views":null})";

int port_of(const ServerProcess& server) {
  const std::string& url = server.base_url();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// A plain TCP connection to the server from a chosen loopback address.
class RawConnection {
 public:
  RawConnection(const ServerProcess& server, const char* source) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, source, &address.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    address.sin_port = htons(static_cast<std::uint16_t>(port_of(server)));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(fd_); }

  bool connected() const { return connected_; }

  // False once the server has closed its end.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // What the server sends until it closes the connection or `timeout`
  // passes; `closed` tells which.
  std::string receive(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (closed != nullptr) *closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd poll_fd{fd_, POLLIN, 0};
      if (poll(&poll_fd, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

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
  std::this_thread::sleep_for(300ms);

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
  // waiting for a free slot. The held connections may take a moment to be
  // counted, so a request answered otherwise is tried again.
  auto server = ServerProcess::start(
      {"--db", ":memory:", "--max-connections", "3", "--max-connections-per-ip", "0"});
  ASSERT_TRUE(server) << server.error();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(*server, "127.0.0.2"));
  }
  std::string answer;
  for (int attempt = 0; attempt < 20 && !answer.starts_with("HTTP/1.1 503 "); ++attempt) {
    std::this_thread::sleep_for(100ms);
    RawConnection late(*server, "127.0.0.3");
    late.send("GET /api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA HTTP/1.1\r\nHost: x\r\n\r\n");
    answer = late.receive(5s);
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
}

// One request on its own connection from 127.0.0.1; the whole answer.
std::string round_trip(const ServerProcess& server, const std::string& request) {
  RawConnection connection(server, "127.0.0.1");
  if (!connection.send(request)) return {};
  return connection.receive(20s);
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
  const std::string page = round_trip(*server, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  for (const char* line : {
           R"(quorrel_http_requests_total{endpoint="/healthz",method="GET",status="400"} 1)",
           R"(quorrel_http_requests_total{endpoint="/api/v1/notes",method="POST",status="415"} 1)",
           R"(quorrel_http_requests_total{endpoint="/healthz",method="GET",status="200"} 1)",
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "\nin:\n" << page;
  }
}

// A body that will not finish: headers in, then a byte now and then.
std::unique_ptr<RawConnection> stuck_upload(const ServerProcess& server) {
  return trickling(server, "127.0.0.2",
                   "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: "
                   "application/json\r\nContent-Length: 1000000\r\n\r\n");
}

TEST(HostileClients, StopLetsRequestsFinishWithinTheGraceOnly) {
  auto server =
      ServerProcess::start({"--db", ":memory:", "--min-body-rate", "1", "--shutdown-grace", "4"});
  ASSERT_TRUE(server) << server.error();
  Tricklers tricklers;
  tricklers.add(stuck_upload(*server));
  tricklers.start();
  // A request under way when the signal comes is still answered.
  RawConnection finishing(*server, "127.0.0.1");
  finishing.send(
      "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kNote.size()) + "\r\n\r\n");
  // Both must be taken in before the signal: later ones are refused.
  std::this_thread::sleep_for(1s);

  server->signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  finishing.send(kNote);
  const std::string answer = finishing.receive(5s);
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
  Tricklers tricklers;
  tricklers.add(stuck_upload(*server));
  tricklers.start();
  std::this_thread::sleep_for(300ms);
  server->signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->stop(SIGINT), 0);
  EXPECT_NE(server->log().find("stopping at once"), std::string::npos) << server->log();
}

}  // namespace
