#pragma once

// What the HTTP layer hands to the layers above it and takes back: a request
// read in full, an answer, and the record of each finished exchange. Nothing
// above the HTTP layer sees the daemon.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

struct Response;

// A request as the HTTP layer hands it over: the method, the decoded path
// without its query, and the whole body. `client_address` is the client's
// IP address as text: the peer's, or the one a trusted proxy named for it.
// `request_id` names the exchange in logs and in the X-Request-Id header of
// its answer: a trusted proxy's, or one made for it.
struct Request {
  std::string_view method;
  std::string_view path;
  std::string_view body;
  std::string_view client_address = {};
  std::string_view request_id = {};
  // The storage `body` views, when the handler may take it over rather than
  // copy out of it; it is dropped after the handler returns.
  std::string* owned_body = nullptr;
  // This is the second call for this request: the first answered
  // `call_again`. Whatever counts or limits requests did so on the first
  // call and must not do it again.
  bool called_again = false;
  // Where the handler may answer later instead, from any thread, exactly
  // once: it returns an answer with `later` set and calls this with the
  // real one. Null where the answer must be returned.
  const std::function<void(Response)>* answer_later = nullptr;
  // Reserves room in the HTTP layer's memory budget for an answer of the
  // given size, from any thread until the answer is given; false when
  // there is none. Where waiting is allowed (core/waiting.h) it waits a
  // while for answers in the making to leave room. A handler whose answer
  // may be large reserves before it makes it (or reads what goes in it);
  // refused, it answers `call_again`, and once called again 503. Small
  // answers of a bounded size need no room. Null where nothing is budgeted.
  const std::function<bool(std::size_t)>* reserve_answer = nullptr;
};

// A read-only piece of an answer's body, shared with whoever else holds it.
using BodyPiece = std::shared_ptr<const std::string>;

// An answer. `body` is JSON for the API, or empty for 204.
struct Response {
  int status = 200;
  std::string body;
  // Sent after `body`, each as it is: a large note's text goes out without
  // being copied into the answer.
  std::vector<BodyPiece> body_pieces;
  std::string allow;  // the Allow header of a 405 answer
  std::string content_type = "application/json";
  // Further headers; one named Cache-Control replaces the default "no-store".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string log_detail;  // why a 500 happened, for the operator's log only; never sent
  // Nothing was done: the handler ran where it may not wait for the disk
  // (core/waiting.h) and would have had to. The HTTP layer calls it again
  // with the same request where it may wait; the rest of the answer is unused.
  bool call_again = false;
  // The answer goes to Request::answer_later instead; the rest is unused.
  bool later = false;
};

// The whole body an answer sends: `body` followed by its pieces.
std::string whole_body(const Response& answer);

// The number of bytes an answer's body sends.
std::size_t body_size(const Response& answer);

// What the HTTP layer calls for every request it has read in full.
using Handler = std::function<Response(const Request&)>;

// One finished exchange: every request answered, by the handler or by the
// HTTP layer itself, and every one closed unanswered (with the status the
// log shows for it). `duration` is absent when the request never started.
struct ExchangeRecord {
  std::string_view method;
  std::string_view path;
  int status = 0;
  std::optional<std::chrono::nanoseconds> duration;
  std::string_view detail;
  std::string_view client_address = {};  // as in Request; empty if unknown
  std::string_view request_id = {};      // as in Request and the answer's X-Request-Id
};

// Told of every finished exchange, from the HTTP layer's threads.
using ExchangeObserver = std::function<void(const ExchangeRecord&)>;

}  // namespace server
