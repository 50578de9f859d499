#pragma once

// Where a handler's answer meets its exchange. The handler's side (through
// its Responder, from any thread) answers and reserves room; the
// connection's thread, once the handler has returned, queues an answer
// that came already, or suspends the connection until it comes and is
// resumed by whoever gives it.

#include <microhttpd.h>

#include <functional>
#include <mutex>
#include <optional>

#include "http/error_answer.h"
#include "http/handler.h"
#include "memory_budget.h"

namespace server {

class AnswerSlot final : public Responder::Exchange {
 public:
  // `holding` is the exchange's share of `budget`; it is touched here only
  // until the answer comes or the slot is closed.
  AnswerSlot(MHD_Connection* connection, MemoryBudget& budget, MemoryBudget::Holding& holding,
             ErrorAnswer words)
      : connection_(connection), budget_(budget), holding_(holding), words_(words) {}

  void answer(Response answer) override;
  void dropped() override;
  bool reserve(std::size_t bytes) override;

  // On the connection's thread once the handler has returned: the answer
  // if it came; else `suspend` runs (it suspends the connection), and the
  // connection is resumed once the answer comes.
  std::optional<Response> take_or_suspend(const std::function<void()>& suspend);

  // On the connection's thread once it is resumed: the answer.
  Response take();

  // The exchange ends: an answer from now on is dropped, and nothing is reserved.
  void close();

 private:
  std::mutex mutex_;  // guards everything below
  MHD_Connection* const connection_;
  MemoryBudget& budget_;
  MemoryBudget::Holding& holding_;
  const ErrorAnswer words_;
  std::optional<Response> answer_;
  bool suspended_ = false;
  bool closed_ = false;
};

}  // namespace server
