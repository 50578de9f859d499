#include "handler_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "http/error_answer.h"

namespace server::handler_calls {

namespace {

// Longer than any handler in a unit test takes on a busy machine.
constexpr std::chrono::seconds kPatience{120};

// The exchange a test plays the HTTP layer's part in. Shared with the
// responder, which may answer after the test gave up waiting.
class TestExchange final : public Responder::Exchange {
 public:
  explicit TestExchange(Room room) : room_(std::move(room)) {}

  void answer(Response answer) override {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    changed_.notify_all();
  }
  void dropped() override { answer(dropped_request_answer(plain_error_answer)); }
  bool reserve(std::size_t bytes) override { return !room_ || room_(bytes); }

  std::optional<Response> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [this] { return answer_.has_value(); })) {
      ADD_FAILURE() << "the handler never answered";
    }
    return std::move(answer_);
  }

 private:
  const Room room_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Response> answer_;
};

}  // namespace

std::optional<Response> answer_of(const Handler& handler, const Request& request,
                                  const Room& room) {
  auto exchange = std::make_shared<TestExchange>(room);
  try {
    handler(request, Responder(exchange));
  } catch (...) {
    ADD_FAILURE() << "the handler threw";
    return std::nullopt;
  }
  return exchange->wait();
}

Response answer_to(const Handler& handler, OwnedRequest request, const Room& room) {
  if (auto answer = answer_of(handler, request.view(), room)) return std::move(*answer);
  Response none;
  none.status = 0;
  return none;
}

}  // namespace server::handler_calls
