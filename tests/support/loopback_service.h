#pragma once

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

  // The value of header `name` (in any letter case), if it was sent.
  std::optional<std::string> header(std::string_view name) const;
};

// An answer the service gives, byte for byte, to a coming request.
struct ScriptedAnswer {
  int status = 200;
  std::string body{};
  HeaderFields headers{};  // Content-Length is added by the service
  // When set, the answer declares the whole body's length but sends only this
  // many bytes of it and then drops the connection.
  std::optional<std::size_t> cut_after{};
};

// How a service is started.
struct ServiceOptions {
  // Serve HTTPS with this authority's server certificate instead of HTTP.
  std::optional<TestCa> tls{};
};

// The running server and everything it keeps; private to the service.
class ServiceState;

// An HTTP service on 127.0.0.1 with a port of its own, running from
// construction to destruction, for tests of what the client sends and of how
// it takes a given answer. Every request is recorded and answered with the
// oldest queued ScriptedAnswer. A request nothing was queued for fails the
// running test and is answered 500 with a plain-text body saying no answer
// was scripted for it. Round trips through the note service belong with the real
// quorrel-server instead (support/note_service_fixture.h).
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

 private:
  std::unique_ptr<ServiceState> state_;
};

}  // namespace test_support
