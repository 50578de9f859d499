// How quorrel-server keeps request and answer bodies within --max-in-flight:
// a body counts only the bytes that have arrived, one client address holds
// at most its share, and a view's answer is made only with room for its
// note's size, while /healthz, /metrics and the page answer whatever is
// pending.
// Clients come from several loopback addresses (Linux lets a socket bind
// any 127.x source), as they would from other hosts.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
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

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// A note whose sealed text is `size` bytes.
std::string note_body(std::size_t size) {
  return R"({"encrypted_content":")" + std::string(size, 'A') +
         R"(","salt":"AAECAwQFBgcICQoLDA0ODw==","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",)"
         R"("content_type":"markdown","expires_in_days":null,"max_views":null})";
}

std::string post_head(std::size_t length, bool expect_continue = false) {
  return "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         std::string(expect_continue ? "Expect: 100-continue\r\n" : "") +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// One request on its own connection from `source`; the whole answer.
std::string round_trip(const ServerProcess& server, const char* source,
                       const std::string& request) {
  RawConnection connection(server, source);
  if (!connection.send(request)) return {};
  return connection.receive_answer();
}

// The ID in a create's answer, or "" when it created nothing.
std::string created_id(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 201 ")) return {};
  const std::size_t start = answer.find(R"("id":")") + 6;
  return answer.substr(start, answer.find('"', start) - start);
}

std::string create(const ServerProcess& server, const char* source, std::size_t size) {
  const std::string body = note_body(size);
  return created_id(round_trip(server, source, post_head(body.size()) + body));
}

// Sends a request's head that asks for a go-ahead before its body, and waits
// for it: the server has then screened the request and taken it in.
bool taken_in(RawConnection& connection, const std::string& head) {
  return connection.send(head) &&
         connection.receive_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n");
}

// The receive and send queues of the loopback connection from `local` to
// `remote`, as the kernel counts them in /proc/net/tcp; -1 when not found.
std::pair<long, long> tcp_queues(int local, int remote) {
  for (const auto& socket : test_support::tcp_sockets()) {
    if (socket.local_port == local && socket.remote_port == remote) {
      return {socket.receive_queue, socket.send_queue};
    }
  }
  return {-1, -1};
}

// Waits until the server has read everything sent on `connection`: nothing
// left in flight on the client's side, nor unread on the server's.
bool read_by_server(const ServerProcess& server, const RawConnection& connection) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto [unread, unused] = tcp_queues(server.port(), connection.local_port());
    const auto [unused2, unsent] = tcp_queues(connection.local_port(), server.port());
    if (unread == 0 && unsent == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool has_header(const std::string& answer, const std::string& line) {
  return answer.find("\r\n" + line + "\r\n") < answer.find("\r\n\r\n");
}

TEST(InFlight, UploadsThatDeclareTheLimitAndSendNothingHoldNothing) {
  // Defaults: a 32 MiB size limit and 512 MiB in flight. Before, sixteen
  // such uploads took the whole budget and every request was answered 503.
  auto server = ServerProcess::start({"--db", ":memory:"});
  ASSERT_TRUE(server) << server.error();
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < 16; ++i) {
    uploads.push_back(std::make_unique<RawConnection>(*server, "127.0.0.2"));
    ASSERT_TRUE(taken_in(*uploads.back(), post_head(32 * kMiB, true))) << i;
  }
  // Everything answers as it does with nothing pending, from the uploads'
  // own address too.
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    const std::string id = create(*server, source, 100);
    ASSERT_FALSE(id.empty()) << source;
    EXPECT_TRUE(
        round_trip(*server, source, get("/api/v1/notes/" + id)).starts_with("HTTP/1.1 200 "));
    const std::string page = round_trip(*server, source, get("/"));
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page.substr(0, 200);
    EXPECT_TRUE(has_header(page, "Content-Type: text/html; charset=utf-8"));
    const std::string health = round_trip(*server, source, get("/healthz"));
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200 ")) << health;
    EXPECT_TRUE(has_header(health, "Content-Type: text/plain")) << health;
    EXPECT_TRUE(health.ends_with("\r\n\r\nok\n")) << health;
    EXPECT_TRUE(round_trip(*server, source, get("/metrics")).starts_with("HTTP/1.1 200 "));
  }
}

TEST(InFlight, OneAddressHoldsNoMoreThanItsShare) {
  // A 1 MiB size limit and 4 MiB in flight: an address's share is the
  // largest answer, 1 MiB and 16 KiB (a quarter of the budget is less).
  auto server = ServerProcess::start(
      {"--db", ":memory:", "--max-body", "1M", "--max-in-flight", "4M", "--request-timeout", "60"});
  ASSERT_TRUE(server) << server.error();
  const std::size_t share = 1 * kMiB + 16 * kKiB;

  // 127.0.0.2 holds 900 KiB of an upload: 140 KiB of its share are left.
  RawConnection holder(*server, "127.0.0.2");
  ASSERT_TRUE(taken_in(holder, post_head(1 * kMiB, true)));
  ASSERT_TRUE(holder.send(std::string(900 * kKiB, ' ')));
  ASSERT_TRUE(read_by_server(*server, holder));

  // A larger body from the same address is refused before it is read,
  const std::string more = note_body(200 * kKiB);
  const std::string refused = round_trip(*server, "127.0.0.2", post_head(more.size()) + more);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 300);
  EXPECT_TRUE(has_header(refused, "Retry-After: 1")) << refused.substr(0, 300);
  // while the rest of the budget stays everyone else's.
  EXPECT_FALSE(create(*server, "127.0.0.3", 900 * kKiB).empty());
  EXPECT_FALSE(create(*server, "127.0.0.2", 100 * kKiB).empty());

  // A body that meets the share on its way in is dropped, read to its end
  // and answered 503, and the connection closed.
  RawConnection late(*server, "127.0.0.2");
  ASSERT_TRUE(taken_in(late, post_head(100 * kKiB, true)));
  ASSERT_TRUE(holder.send(std::string(80 * kKiB, ' ')));  // leaves 60 KiB of the share
  ASSERT_TRUE(read_by_server(*server, holder));
  ASSERT_LT(share - 980 * kKiB, 100 * kKiB);
  ASSERT_TRUE(late.send(std::string(100 * kKiB, ' ')));
  bool closed = false;
  const std::string answer = late.receive(20s, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_TRUE(has_header(answer, "Retry-After: 1")) << answer;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server->wait_for_log("POST /api/v1/notes 503", 10s)) << server->log();
  EXPECT_NE(server->log().find("no memory for the body"), std::string::npos) << server->log();
}

// A view reserves room by its note's size before it is counted: an address
// with little of its share left is shown a small note, and refused a large
// one without the view being counted, so a one-view note stays to be seen.
TEST(InFlight, AViewReservesByItsNotesSizeAndARefusedViewIsNotCounted) {
  auto server = ServerProcess::start(
      {"--db", ":memory:", "--max-body", "1M", "--max-in-flight", "4M", "--request-timeout", "60"});
  ASSERT_TRUE(server) << server.error();
  const std::string once_body =
      R"({"encrypted_content":")" + std::string(800 * kKiB, 'A') +
      R"(","salt":"AAECAwQFBgcICQoLDA0ODw==",)"
      R"("nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",)"
      R"("content_type":"markdown","expires_in_days":null,"max_views":1})";
  const std::string once =
      created_id(round_trip(*server, "127.0.0.1", post_head(once_body.size()) + once_body));
  const std::string small = create(*server, "127.0.0.1", 100);
  ASSERT_FALSE(once.empty());
  ASSERT_FALSE(small.empty());

  // 127.0.0.2 holds 900 KiB of an upload: 140 KiB of its share are left.
  RawConnection holder(*server, "127.0.0.2");
  ASSERT_TRUE(taken_in(holder, post_head(1 * kMiB, true)));
  ASSERT_TRUE(holder.send(std::string(900 * kKiB, ' ')));
  ASSERT_TRUE(read_by_server(*server, holder));

  const std::string shown = round_trip(*server, "127.0.0.2", get("/api/v1/notes/" + small));
  EXPECT_TRUE(shown.starts_with("HTTP/1.1 200 ")) << shown.substr(0, 300);
  const std::string refused = round_trip(*server, "127.0.0.2", get("/api/v1/notes/" + once));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 300);
  EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos) << refused.substr(0, 300);

  const std::string seen = round_trip(*server, "127.0.0.3", get("/api/v1/notes/" + once));
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 ")) << seen.substr(0, 300);
  EXPECT_NE(seen.find(R"("view_count":1,)"), std::string::npos) << seen.substr(0, 300);
  const std::string gone = round_trip(*server, "127.0.0.3", get("/api/v1/notes/" + once));
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 410 ")) << gone.substr(0, 300);
}

// A figure from /proc/PID/status, in KiB.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sixty readers from two addresses, that read nothing past the head of
// their answers, of `notes` large notes in turn, while a small view comes
// from a third address. The limit stated: the service's resident memory
// peaks within twice --max-in-flight of where it stood (the budget, and the
// store's own copy of each answer while it is made), where the same readers
// took three times the budget before, and the small view answers 200.
void check_slow_readers(int notes) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator holds freed memory in quarantine and pads
  // every block, so resident memory says nothing of the service's own use.
  GTEST_SKIP() << "resident memory is measured with the ordinary allocator only";
#endif
  constexpr long kInFlightMiB = 32;
  constexpr int kReaders = 60;
  auto server = ServerProcess::start({"--db", ":memory:", "--max-body", "7M", "--max-in-flight",
                                      std::to_string(kInFlightMiB) + "M"});
  ASSERT_TRUE(server) << server.error();
  std::vector<std::string> large;
  for (int i = 0; i < notes; ++i) {
    large.push_back(create(*server, "127.0.0.1", 6 * kMiB));
    ASSERT_FALSE(large.back().empty());
  }
  const std::string small = create(*server, "127.0.0.1", 100);
  ASSERT_FALSE(small.empty());
  // The peak from here on.
  std::ofstream(("/proc/" + std::to_string(server->pid()) + "/clear_refs").c_str()) << "5";
  const long before_kib = status_kib(server->pid(), "VmRSS");

  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(
        std::make_unique<RawConnection>(*server, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", 4096));
    readers.back()->send(get("/api/v1/notes/" + large[i % notes]));
  }
  int shown = 0;
  for (auto& reader : readers) {
    const std::string head = reader->receive_until("\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ") || head.starts_with("HTTP/1.1 503 ")) << head;
    if (head.starts_with("HTTP/1.1 200 ")) ++shown;
  }
  EXPECT_GT(shown, 0);
  const std::string view = round_trip(*server, "127.0.0.4", get("/api/v1/notes/" + small));
  EXPECT_TRUE(view.starts_with("HTTP/1.1 200 ")) << view.substr(0, 300);
  const long peak_kib = status_kib(server->pid(), "VmHWM");
  EXPECT_LT(peak_kib - before_kib, 2 * kInFlightMiB * 1024)
      << shown << " of " << kReaders << " readers shown a note; resident before " << before_kib
      << " KiB";
}

TEST(InFlight, SlowReadersOfOneLargeNoteStayWithinTheBudget) {
  check_slow_readers(1);
}

TEST(InFlight, SlowReadersOfSeveralLargeNotesStayWithinTheBudget) {
  check_slow_readers(3);
}

}  // namespace
