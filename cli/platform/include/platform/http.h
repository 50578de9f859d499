#pragma once

// One HTTP exchange at a time: a request with an optional JSON body goes out,
// the status and the whole body come back. Everything above this layer sees
// only these values, so tests can stand in for the network.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace http {

// The longest success body read: the answer to a fetch of the largest note
// (4/3 of 2^38 bytes of Base64 text) and room for the record around it.
inline constexpr std::uint64_t kMaxSuccessBody = (std::uint64_t{1} << 38) / 3 * 4 + (1 << 20);
// The longest failure body read; a longer one counts as unreadable.
inline constexpr std::uint64_t kMaxFailureBody = 1 << 20;

// The most bytes of header and trailer lines one answer may have, all
// together; more makes the answer unreadable. Below libcurl's own cap on the
// headers alone, which does not count trailers.
inline constexpr std::uint64_t kMaxHeaderBytes = 256 * 1024;

// A request body made piece by piece while it is sent, of a size known in
// advance so that it goes out with a Content-Length.
struct BodySource {
  std::uint64_t size = 0;
  // Writes the next bytes (at most `room`, never more than remain) to `out`
  // and gives their count. Must not throw.
  std::function<std::size_t(char* out, std::size_t room)> read;
};

// What to send. `url` is parsed here as an absolute URL before anything is sent.
struct Request {
  std::string method;                      // "GET", "POST", "DELETE"
  std::string url;                         // URL text as built by the caller
  std::optional<std::string> json_body{};  // sent as application/json when present
  // Sent as application/json, in place of json_body, when present.
  std::optional<BodySource> json_stream{};
  // False leaves the body of a 2xx answer unread: the transfer stops after its headers.
  bool read_success_body = true;
};

// An answer whose status line and headers arrived.
struct Response {
  int status = 0;
  // The whole body, or why it could not be read to its end (also when it is
  // longer than kMaxSuccessBody, kMaxFailureBody for a failure answer, or
  // the memory of the machine, or trailers take the headers past
  // kMaxHeaderBytes). Empty when the request asked not to read a
  // success body.
  Result<std::string> body{};
};

// Sends requests; the error of `send` means no answer arrived at all.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `request` and waits for the whole answer.
  virtual Result<Response> send(const Request& request) = 0;
};

// Where trusted certificate authorities come from; each part left empty keeps
// the system's default for that part.
struct TrustStore {
  std::optional<std::string> ca_file{};       // a PEM bundle
  std::optional<std::string> ca_directory{};  // a hashed certificate directory
};

// The trust store named by SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL reads them.
TrustStore trust_store_from_environment();

// The transport of the program: libcurl, TLS always verified, no redirects
// followed, no timeout, no cookies, no headers beyond the protocol's own,
// "accept" and (with a body) "content-type". When standard error is a
// terminal, a transfer that runs longer than a second shows its progress
// there on one line, erased when the transfer ends.
std::unique_ptr<Transport> make_curl_transport(TrustStore trust = trust_store_from_environment());

// "404 Not Found": the code and its standard reason phrase, or
// "<unknown status code>" in place of a phrase the table does not hold.
std::string status_line(int status);

}  // namespace http
