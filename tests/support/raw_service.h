#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

// The listener and its thread; private to the service.
class RawServiceState;

// How the answer goes out: in `pieces` equal parts with `pause` before each,
// as over a slow network; at once by default.
struct RawPace {
  std::size_t pieces = 1;
  std::chrono::milliseconds pause{0};
};

// A TCP service on 127.0.0.1 that answers every connection with the same
// bytes, for answers no HTTP server library would give: a status line cut
// short, a wrong Content-Length, a chunked body that stops, nothing at all.
// It reads the request's head and its Content-Length body, writes `answer`,
// and closes the connection. It runs from construction to destruction.
class RawService {
 public:
  explicit RawService(std::string answer, RawPace pace = {});
  ~RawService();
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;
  // Every request received so far, head and body as sent, in arrival order.
  std::vector<std::string> requests() const;

 private:
  std::unique_ptr<RawServiceState> state_;
};

}  // namespace test_support
