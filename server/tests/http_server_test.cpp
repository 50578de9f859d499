// The HTTP layer in process, with a handler the test controls: answers
// given before and after the handler returns, from other threads, twice or
// never, and a stop while an answer is awaited.

#include "http/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_connection.h"

namespace server {
namespace {

using test_support::RawConnection;
using namespace std::chrono_literals;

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

// Responders the handler hands over, for the test to answer from its own
// thread once it has them all.
class Held {
 public:
  void add(Responder responder) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(responder));
    changed_.notify_all();
  }

  // The responders, once `count` are held (or, failing the test, after a minute).
  std::vector<Responder> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return held_.size() >= count; }));
    return std::move(held_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Responder> held_;
};

// The exchanges the server reports, for the test to wait on.
class Reported {
 public:
  ExchangeObserver observer() {
    return [this](const ExchangeRecord& record) {
      std::lock_guard lock(mutex_);
      records_.push_back({std::string(record.path), record.status, std::string(record.detail)});
      changed_.notify_all();
    };
  }

  // The status and detail reported for `path`, once reported.
  std::pair<int, std::string> of(const std::string& path) {
    std::unique_lock lock(mutex_);
    std::pair<int, std::string> found{0, "never reported"};
    changed_.wait_for(lock, 60s, [&] {
      for (const auto& record : records_) {
        if (record.path == path) found = {record.status, record.detail};
      }
      return found.first != 0;
    });
    return found;
  }

 private:
  struct Record {
    std::string path;
    int status;
    std::string detail;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
};

Response text(std::string body) {
  Response answer;
  answer.body = std::move(body);
  answer.content_type = "text/plain";
  return answer;
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A handler may answer before it returns, from its own thread or another,
// or after, from any thread; meanwhile the connection holds no thread, so
// answers awaited on more connections than the server has threads hold up
// no other request.
TEST(HttpServer, AnswersGivenLaterFromOtherThreadsReachTheirClients) {
  Held held;
  Running running([&held](const Request& request, Responder responder) {
    if (request.path == "/now") return responder(text("now"));
    if (request.path == "/early") {
      std::jthread([responder] { responder(text("early")); }).join();
      return;
    }
    held.add(std::move(responder));
  });
  ASSERT_TRUE(running.started());
  const int port = running.port();

  constexpr std::size_t kLate = 20;
  std::vector<std::unique_ptr<RawConnection>> late;
  for (std::size_t i = 0; i < kLate; ++i) {
    late.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(late.back()->send(get("/late")));
  }
  std::vector<Responder> awaited = held.await(kLate);
  RawConnection other(port);
  for (const std::string path : {"/early", "/now"}) {
    ASSERT_TRUE(other.send(get(path)));
    const std::string answer = other.receive_answer();
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + path.substr(1))) << answer;
  }
  std::jthread answerer([&awaited] {
    for (const Responder& responder : awaited) responder(text("late"));
  });
  for (auto& connection : late) {
    const std::string answer = connection->receive_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nlate")) << answer;
  }
}

// Only the first answer counts, whenever the second comes: the connection
// carries one answer and goes on with the next request.
TEST(HttpServer, AnAnswerGivenTwiceSendsTheFirstOnly) {
  Held held;
  Running running([&held](const Request& request, Responder responder) {
    if (request.path == "/twice-now") {
      responder(text("first"));
      responder(text("second"));
      return;
    }
    held.add(std::move(responder));
  });
  ASSERT_TRUE(running.started());

  RawConnection connection(running.port());
  ASSERT_TRUE(connection.send(get("/twice-now")));
  std::string answer = connection.receive_answer();
  EXPECT_TRUE(answer.ends_with("\r\n\r\nfirst")) << answer;

  ASSERT_TRUE(connection.send(get("/twice-later")));
  const std::vector<Responder> awaited = held.await(1);
  Responder copy = awaited.front();
  std::jthread([&awaited, copy] {
    awaited.front()(text("first"));
    copy(text("second"));
  }).join();
  answer = connection.receive_answer();
  EXPECT_TRUE(answer.ends_with("\r\n\r\nfirst")) << answer;

  ASSERT_TRUE(connection.send(get("/twice-now")));
  answer = connection.receive_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "nothing stray before it: " << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nfirst")) << answer;
}

// A request its handler drops unanswered, at once or later on another
// thread, or throws on, is answered 500 in the layer's own wording, and the
// log says why.
TEST(HttpServer, ARequestNeverAnsweredIsAnswered500AndLogged) {
  Held held;
  Reported reported;
  HttpSettings settings;
  settings.on_exchange = reported.observer();
  settings.error_answer = [](int status, std::string_view code, std::string message) {
    Response answer;
    answer.status = status;
    answer.body = std::string(code) + ": " + message;
    return answer;
  };
  Running running(
      [&held](const Request& request, Responder responder) {
        if (request.path == "/throw") throw std::runtime_error("lost");
        if (request.path == "/drop-later") held.add(std::move(responder));
      },
      settings);
  ASSERT_TRUE(running.started());

  const struct {
    std::string path;
    std::string detail;
  } cases[] = {
      {"/drop", "the request was dropped unanswered"},
      {"/drop-later", "the request was dropped unanswered"},
      {"/throw", "unexpected exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawConnection connection(running.port());
    ASSERT_TRUE(connection.send(get(c.path)));
    if (c.path == "/drop-later") {
      std::vector<Responder> awaited = held.await(1);
      std::jthread([dropped = std::move(awaited)] {}).join();
    }
    const std::string answer = connection.receive_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nINTERNAL_ERROR: Internal server error")) << answer;
    EXPECT_EQ(reported.of(c.path), std::make_pair(500, c.detail));
  }
}

// A stop, even one that closes everything at once, waits for the handler
// being called and the answers awaited and lets them go out: the work behind
// them is done. It calls no further handler: a request read meanwhile on a
// connection still open is refused.
TEST(HttpServer, AStopWhileAnAnswerIsAwaitedStillDeliversIt) {
  Held held;
  std::latch called(1);
  std::latch stop_under_way(1);
  HttpSettings settings;
  settings.shutdown_grace = std::chrono::seconds(0);
  Running running(
      [&](const Request& request, Responder responder) {
        if (request.path != "/w") return responder(text("ok"));
        called.count_down();
        // Returns only once the stop is under way, with the answer to come.
        stop_under_way.wait();
        held.add(std::move(responder));
      },
      settings);
  ASSERT_TRUE(running.started());

  // Open, and in the server's hands, before the stop.
  RawConnection later(running.port());
  ASSERT_TRUE(later.send(get("/x")));
  EXPECT_TRUE(later.receive_answer().starts_with("HTTP/1.1 200"));
  RawConnection awaiting(running.port());
  ASSERT_TRUE(awaiting.send("POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  called.wait();
  running.stop(true);
  // Once the server has stopped listening, the stop is past its grace.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (RawConnection(running.port()).connected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  stop_under_way.count_down();
  std::vector<Responder> awaited = held.await(1);

  ASSERT_TRUE(later.send(get("/x")));
  const std::string refused = later.receive_answer();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;

  std::jthread([&awaited] { awaited.front()(text("done")); }).join();
  running.join();
  const std::string answer = awaiting.receive_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "no answer to the awaited request: " << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndone")) << answer;
}

}  // namespace
}  // namespace server
