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
// its answer: a trusted proxy's, or one made for it. Everything it views
// stays valid until the request is answered.
struct Request {
  std::string_view method;
  std::string_view path;
  std::string_view body;
  std::string_view client_address = {};
  std::string_view request_id = {};
  // The storage `body` views, when the handler may take it over rather than
  // copy out of it.
  std::string* owned_body = nullptr;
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
};

// The whole body an answer sends: `body` followed by its pieces.
std::string whole_body(const Response& answer);

// The number of bytes an answer's body sends.
std::size_t body_size(const Response& answer);

// Where a handler sends its answer: exactly once, from whichever thread
// finishes the work, perhaps after the handler has returned. The HTTP layer
// keeps the exchange (and so the Request) alive until then. Copies share
// one exchange; the first answer counts and later ones are dropped. Should
// the last copy go without an answer, the client is answered 500, so a
// request can never be left hanging.
class Responder {
 public:
  // What the HTTP layer (or a test) does with the answer and with requests
  // for room. Exactly one of `answer` and `dropped` is called, once.
  struct Exchange {
    virtual ~Exchange() = default;
    virtual void answer(Response answer) = 0;
    // The last copy of the Responder went unanswered: the client still
    // needs an answer (a 500, worded as the HTTP layer words its own).
    virtual void dropped() = 0;
    // Reserves room in the memory budget for an answer of `bytes`, without
    // waiting; false when there is none.
    virtual bool reserve(std::size_t bytes) = 0;
  };

  explicit Responder(std::shared_ptr<Exchange> exchange);

  // A responder that calls `answer` and grants every reservation, for
  // handlers that answer handlers (and for tests). Dropped unanswered, it
  // calls `answer` with a plain-text 500.
  static Responder to(std::function<void(Response)> answer);

  // Sends the answer; only the first call counts.
  void operator()(Response answer) const;

  // Reserves room for an answer of `bytes` before the handler makes it (or
  // reads what goes in it): a handler whose answer may be large asks first,
  // and answers 503 when refused. Small answers of a bounded size need no room.
  bool reserve(std::size_t bytes) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What the HTTP layer calls for every request it has read in full. It may
// answer before it returns or later, from any thread, but never waits for
// the database or the disk on the calling thread: it hands waiting work to
// whoever does it (a store's own threads) and answers when that completes.
using Handler = std::function<void(const Request&, Responder)>;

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
