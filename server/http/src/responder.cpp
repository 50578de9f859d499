#include <atomic>

#include "http/error_answer.h"
#include "http/handler.h"

namespace server {

// One exchange's answer, shared by every copy of its Responder.
struct Responder::Shared {
  explicit Shared(std::shared_ptr<Exchange> to) : exchange(std::move(to)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A handler that let its last copy go unanswered (a bug, or work dropped
  // in an exception) still answers the client.
  ~Shared() {
    if (answered.exchange(true)) return;
    try {
      exchange->dropped();
    } catch (...) {
      // Out of memory while answering: the HTTP layer's deadline closes it.
    }
  }

  std::shared_ptr<Exchange> exchange;
  std::atomic<bool> answered = false;
};

Responder::Responder(std::shared_ptr<Exchange> exchange)
    : shared_(std::make_shared<Shared>(std::move(exchange))) {}

namespace {

// Answers to a function, with room for anything.
class FunctionExchange final : public Responder::Exchange {
 public:
  explicit FunctionExchange(std::function<void(Response)> answer) : answer_(std::move(answer)) {}
  void answer(Response answer) override { answer_(std::move(answer)); }
  void dropped() override { answer_(dropped_request_answer(plain_error_answer)); }
  bool reserve(std::size_t) override { return true; }

 private:
  std::function<void(Response)> answer_;
};

}  // namespace

Responder Responder::to(std::function<void(Response)> answer) {
  return Responder(std::make_shared<FunctionExchange>(std::move(answer)));
}

void Responder::operator()(Response answer) const {
  if (shared_->answered.exchange(true)) return;
  shared_->exchange->answer(std::move(answer));
}

bool Responder::reserve(std::size_t bytes) const {
  return !shared_->answered.load() && shared_->exchange->reserve(bytes);
}

}  // namespace server
