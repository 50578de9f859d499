// The HTTP layer in process, with a handler the test controls: what one
// request's wait does to the others.

#include "http/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/waiting.h"
#include "support/raw_connection.h"

namespace server {
namespace {

using test_support::RawConnection;
using namespace std::chrono_literals;

// A handler whose writes (POST) wait until the test lets them go, where
// they may wait.
struct HeldWrites {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;

  Response operator()(const Request& request) {
    if (request.method == "POST") {
      if (!waiting::allowed()) {
        Response again;
        again.call_again = true;
        return again;
      }
      std::unique_lock lock(mutex);
      ++waiting;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    }
    Response answer;
    answer.body = "{}";
    return answer;
  }

  // Whether `count` writes are waiting at once within the deadline.
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return waiting >= count; });
  }

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// A server on a free loopback port, answering with `handler` on a thread
// of its own until stopped; stopped at the latest when this goes.
class Running {
 public:
  explicit Running(Handler handler, HttpSettings settings = {}) {
    settings.port = 0;
    auto bound = HttpServer::bind(std::move(handler), settings);
    if (!bound) {
      ADD_FAILURE() << bound.error().message;
      return;
    }
    server_ = std::move(*bound);
    thread_ = std::jthread([this] { server_->run(); });
  }
  ~Running() {
    if (!server_) return;
    stop();
    join();
  }

  bool started() const { return server_ != nullptr; }
  int port() const {
    const std::string& url = server_->base_url();
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
  // Asks the server to stop; `now`: without the grace for requests in progress.
  void stop(bool now = false) { now ? server_->stop_now() : server_->stop(); }
  // Returns once the server has stopped.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::jthread thread_;
};

TEST(HttpServer, WritesWaitingOnTheirHandlersHoldUpNeitherEachOtherNorReads) {
  HeldWrites writes;
  Running running([&writes](const Request& r) { return writes(r); });
  ASSERT_TRUE(running.started());
  const int port = running.port();

  // More waiting writes than the server has threads watching connections:
  // a write that waited on one of those would keep its thread's other
  // connections waiting with it.
  constexpr int kWrites = 20;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < kWrites; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(
        connections.back()->send("POST /w HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 2\r\n\r\n{}"));
  }
  EXPECT_TRUE(writes.wait_for_waiting(kWrites));

  RawConnection reader(port);
  ASSERT_TRUE(reader.send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string read = reader.receive_answer();
  EXPECT_TRUE(read.starts_with("HTTP/1.1 200")) << read;

  writes.release();
  for (auto& connection : connections) {
    const std::string answer = connection->receive_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
}

// A read is first tried on the connection's thread, where waiting is
// forbidden; one that would wait is called again, once, where it may,
// whether it says so in its answer or in the answer it gives later.
TEST(HttpServer, AReadThatWouldWaitIsCalledAgainWhereWaitingIsAllowed) {
  std::mutex mutex;
  std::vector<std::string> calls;
  Running running([&](const Request& request) {
    Response answer;
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::string(request.path) + (request.called_again ? " again" : "") +
                      (waiting::allowed() ? " may wait" : " may not wait"));
    }
    answer.call_again = request.path != "/quick" && !waiting::allowed();
    answer.body = "{}";
    if (request.path == "/later-waits" && request.answer_later != nullptr) {
      (*request.answer_later)(answer);
      Response later;
      later.later = true;
      return later;
    }
    return answer;
  });
  ASSERT_TRUE(running.started());

  RawConnection connection(running.port());
  for (const char* path : {"/waits", "/later-waits", "/quick"}) {
    ASSERT_TRUE(connection.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = connection.receive_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{}")) << answer;
  }
  running.stop();
  running.join();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "/waits may not wait", "/waits again may wait", "/later-waits may not wait",
                       "/later-waits again may wait", "/quick may not wait"}));
}

Response text(std::string body) {
  Response answer;
  answer.body = std::move(body);
  return answer;
}

// A handler may answer later from another thread, even before it has
// returned; meanwhile the connection holds no thread.
TEST(HttpServer, AnswersGivenLaterReachTheirClients) {
  std::latch release(1);
  std::mutex mutex;
  std::vector<std::jthread> answerers;
  Running running([&](const Request& request) {
    if (request.answer_later == nullptr || request.path == "/now") return text("now");
    const auto answer = *request.answer_later;
    if (request.path == "/early") {
      answer(text("early"));
    } else {
      std::lock_guard lock(mutex);
      answerers.emplace_back([answer, &release] {
        release.wait();
        answer(text("late"));
      });
    }
    Response later;
    later.later = true;
    return later;
  });
  ASSERT_TRUE(running.started());
  const int port = running.port();

  // More late answers than the server has threads watching connections.
  std::vector<std::unique_ptr<RawConnection>> late;
  for (int i = 0; i < 12; ++i) {
    late.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(late.back()->send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  RawConnection other(port);
  for (const char* path : {"/early", "/now"}) {
    ASSERT_TRUE(other.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = other.receive_answer();
    EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + (path + 1))) << answer;
  }
  release.count_down();
  for (auto& connection : late) {
    const std::string answer = connection->receive_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nlate")) << answer;
  }
  running.stop();
  running.join();
  answerers.clear();
}

TEST(HttpServer, StopsOnlyOnceTheWritesInProgressHaveTheirAnswers) {
  HeldWrites writes;
  HttpSettings settings;
  settings.shutdown_grace = std::chrono::seconds(0);
  Running running([&writes](const Request& r) { return writes(r); }, settings);
  ASSERT_TRUE(running.started());

  RawConnection connection(running.port());
  ASSERT_TRUE(connection.send("POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(writes.wait_for_waiting(1));
  // Stopped with no grace while the write waits: the server may not close
  // under it, so the write still gets its answer once it is released.
  running.stop(true);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (RawConnection(running.port()).connected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // until the server has stopped listening
  }
  writes.release();
  running.join();
  const std::string answer = connection.receive_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "no answer to the held write: " << answer;
}

}  // namespace
}  // namespace server
