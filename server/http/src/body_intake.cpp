#include "body_intake.h"

#include "core/huge_pages.h"

namespace server {

namespace {

// How much of a chunked body past the size limit is read to answer 413.
constexpr std::size_t kMaxDiscarded = 1024 * 1024;

}  // namespace

void expect_body(Exchange& exchange, std::optional<std::uint64_t> declared_length) {
  if (!declared_length) return;
  exchange.body.reserve(*declared_length);
  huge_pages::advise(exchange.body.data(), exchange.body.capacity());
}

bool take_body(MemoryBudget& budget, std::size_t max_body, Exchange& exchange, const char* data,
               std::size_t size) {
  if (exchange.connection != nullptr) exchange.connection->received += size;
  exchange.body_received += size;
  // Chunked bodies have no declared size: the limit is checked as they
  // come. The server takes an answer only before or after a body, so the
  // rest of an oversized one is read and dropped for the 413, up to a bound
  // past which the connection is closed unanswered.
  if (exchange.body_received > max_body) {
    if (!exchange.too_large) drop_body(budget, exchange);
    exchange.too_large = true;
    if (exchange.body_received - max_body <= kMaxDiscarded) return true;
    exchange.closed_status = 413;
    exchange.closed_detail = "closed unanswered: body past the size limit";
    return false;
  }
  // A body that meets the memory budget on its way in is dropped at once
  // and the rest of it read into nothing (it is within the size limit),
  // to answer 503 once it ends.
  if (exchange.no_room) return true;
  if (!budget.add_body(exchange.holding, size)) {
    exchange.no_room = true;
    drop_body(budget, exchange);
    return true;
  }
  exchange.body.append(data, size);
  return true;
}

void drop_body(MemoryBudget& budget, Exchange& exchange) {
  std::string().swap(exchange.body);
  budget.release(exchange.holding);
}

}  // namespace server
