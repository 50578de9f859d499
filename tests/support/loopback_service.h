#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace test_support {

// Header name/value pairs.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One request as the loopback service received it.
struct RecordedRequest {
  std::string method;
  std::string target;    // the request target exactly as sent, e.g. "/api/v1/notes/a%20b"
  HeaderFields headers;  // names as sent, ordered by name without regard to case
  std::string body;
  std::string raw;  // head and body, byte for byte as sent

  // The value of header `name` (in any letter case), if it was sent.
  std::optional<std::string> header(std::string_view name) const;
};

// How an answer goes out: in `pieces` equal parts with `pause` before each,
// as over a slow network; at once by default.
struct Pace {
  std::size_t pieces = 1;
  std::chrono::milliseconds pause{0};
};

// An answer the service gives, byte for byte, to a coming request. Every
// answer ends its connection.
struct ScriptedAnswer {
  int status = 200;
  std::string body{};
  HeaderFields headers{};  // Content-Length is added by the service
  // When set, the answer declares the whole body's length but sends only this
  // many bytes of it and then drops the connection.
  std::optional<std::size_t> cut_after{};
  // When set, these bytes go out in place of an answer made of the fields
  // above, for answers no HTTP server would give: a status line cut short, a
  // wrong Content-Length, a chunked body that stops. Empty: the connection
  // is closed with no answer at all.
  std::optional<std::string> raw{};
  // No answer at all: the connection is held open until the service stops.
  bool silent = false;
  Pace pace{};
};

// Builds a raw answer.
inline ScriptedAnswer raw_answer(std::string bytes, Pace pace = {}) {
  return {.raw = std::move(bytes), .pace = pace};
}

// How a service is started.
struct ServiceOptions {
  // Serve HTTPS with this authority's server certificate instead of HTTP.
  std::optional<TestCa> tls{};
  // The answer to every request nothing was queued for, in place of failing.
  std::optional<ScriptedAnswer> otherwise{};
};

// The listener, its connections and everything it keeps; private to the service.
class ServiceState;

// An HTTP service on 127.0.0.1 with a port of its own, running from
// construction to destruction, for tests of what the client sends and of how
// it takes a given answer. Every request is recorded and answered with the
// oldest queued ScriptedAnswer (or ServiceOptions::otherwise). A request
// nothing was scripted for fails the running test and is answered 500 with a
// plain-text body saying so. Round trips through the note service belong with
// the real quorrel-server instead (support/note_service_fixture.h).
class LoopbackService {
 public:
  explicit LoopbackService(ServiceOptions options = {});
  ~LoopbackService();
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // "http://127.0.0.1:<port>" (or https), without a trailing slash.
  std::string base_url() const;
  // The port the service listens on.
  int port() const;
  // The authority to trust for this service, when it serves HTTPS.
  const std::optional<TestCa>& tls() const;

  // Queues the answer to a coming request; answers go out in queue order.
  void queue(ScriptedAnswer answer);
  // Queues an answer with `body` as application/json.
  void queue_json(int status, std::string body);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits (up to a generous deadline) until `count` requests have come;
  // whether they did.
  bool await_requests(std::size_t count) const;

 private:
  std::unique_ptr<ServiceState> state_;
};

}  // namespace test_support
