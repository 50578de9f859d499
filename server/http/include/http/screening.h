#pragma once

// What the HTTP layer does with a request from what has arrived of it: its
// headers (framing, media type, size) and the state of the service (spare
// connections, memory for bodies in flight), and when a connection has been
// too slow. Pure functions, so the whole policy is a table of cases; the
// refusals they make are worded by the ErrorAnswer they are given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/error_answer.h"
#include "http/handler.h"

namespace server {

// The head of one request as it arrived, and what the service has spare.
struct RequestHead {
  std::string_view method;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // in arrival order
  bool over_capacity = false;              // the connection came in past the connection cap
  std::size_t bytes_in_flight = 0;         // request and answer bodies held right now
  std::string_view version = {};           // "HTTP/1.1", "HTTP/1.0"
  std::size_t client_bytes_in_flight = 0;  // of which the client's own
};

struct ScreeningLimits {
  std::size_t max_body = 32 * 1024 * 1024;
  std::size_t max_in_flight = 512 * 1024 * 1024;
  std::size_t max_per_client = 128 * 1024 * 1024;  // one client address's share of it
};

// A request refused on its head alone. The connection is closed after the
// answer: the unread body must never be read as the next request.
struct Refusal {
  Response answer;
};

// The refusal for a request, or nothing when its body may be read and it
// handled.
std::optional<Refusal> screen_request(const RequestHead& head, const ScreeningLimits& limits,
                                      ErrorAnswer words);

// The answer to a request whose answer would take the bodies held in memory
// past their total: 503, to be tried again in a moment.
Response busy_answer(ErrorAnswer words);

// The answer to a request body past `max_body`: 413, saying the limit in
// words a user can act on.
Response too_large_answer(std::size_t max_body, ErrorAnswer words);

// A size in the largest of bytes, KiB and MiB that shows it as at least 1,
// with at most one decimal, rounded down: "32 MiB", "1.5 KiB", "1000 bytes".
std::string size_in_words(std::size_t bytes);

// The body length a request declares, when it declares a valid one.
std::optional<std::uint64_t> declared_body_length(const RequestHead& head);

// Where a connection's current request stands.
enum class Phase {
  headers,    // waiting for a request's headers (a new or kept-alive connection)
  body,       // reading its body
  answering,  // the service makes or sends the answer
};

// Why the service closes a connection before answering it.
enum class Cut { none, headers_late, body_slow };

// Whether a connection has been too slow: its headers must be in within
// `timeout` of the phase starting (the connection opening, or the previous
// answer ending), and its body within `timeout` plus its size at
// `min_body_rate`. The time the service takes to answer is never the
// client's: an answering connection is never cut here.
Cut judge_slowness(Phase phase, std::chrono::nanoseconds in_phase, std::uint64_t body_received,
                   std::chrono::seconds timeout, std::size_t min_body_rate);

}  // namespace server
