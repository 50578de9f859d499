#pragma once

// One HTTP exchange at a time: a request with an optional JSON body goes out,
// the status and the whole body come back. Everything above this layer sees
// only these values, so tests can stand in for the network.

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace http {

// What to send. `url` is parsed here as an absolute URL before anything is sent.
struct Request {
  std::string method;                      // "GET", "POST", "DELETE"
  std::string url;                         // URL text as built by the caller
  std::optional<std::string> json_body{};  // sent as application/json when present
  // False leaves the body of a 2xx answer unread: the transfer stops after its headers.
  bool read_success_body = true;
};

// An answer whose status line and headers arrived.
struct Response {
  int status = 0;
  // The whole body, or why it could not be read to its end. Empty when the
  // request asked not to read a success body.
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
// "accept" and (with a body) "content-type".
std::unique_ptr<Transport> make_curl_transport(TrustStore trust = trust_store_from_environment());

// "404 Not Found": the code and its standard reason phrase, or
// "<unknown status code>" in place of a phrase the table does not hold.
std::string status_line(int status);

}  // namespace http
