#pragma once

// The HTTP face of the service: an event-driven server (libmicrohttpd on
// poll()) reads requests, holds each one to a deadline and the connection
// caps, and writes answers; everything else is the handler's. The threads
// that watch connections never wait for the disk: a handler that must wait
// answers later, and its connection is suspended until it does.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/client_address.h"
#include "http/error_answer.h"
#include "http/handler.h"

namespace server {

// TLS 1.3 and 1.2 only, and only forward-secret key exchanges with AEAD
// ciphers; the server's order of preference wins.
inline constexpr std::string_view kModernTlsPriorities =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305:+AES-256-GCM:"
    "+AES-128-GCM:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:%SERVER_PRECEDENCE";

// Where and how to listen, and what a client may cost.
struct HttpSettings {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 picks a free port
  std::size_t max_body = 32 * 1024 * 1024;
  std::optional<std::string> tls_cert;  // PEM files; TLS only when both are set
  std::optional<std::string> tls_key;
  // Which TLS versions and suites are offered, as a GnuTLS priority string.
  std::string tls_priorities{kModernTlsPriorities};
  // A request's headers must be in within this of the connection opening or
  // the previous answer ending; its body gets this long plus its size at
  // min_body_rate. It is also how long a client may leave an answer unread;
  // the time the service takes to make an answer never counts.
  std::chrono::seconds request_timeout{10};
  std::size_t min_body_rate = 16 * 1024;  // bytes per second
  // Connections past this many are answered 503 as soon as their headers are in.
  unsigned max_connections = 1000;
  // Connections one peer address may hold; a trusted proxy's are not held
  // to it. 0: no limit.
  unsigned max_connections_per_ip = 64;
  // Peers whose X-Forwarded-For / Forwarded and X-Request-Id headers are
  // believed (client_address.h).
  std::vector<AddressRange> trusted_proxies;
  // Request and answer bodies held in memory at once, over all connections;
  // a request arriving past it is answered 503 with Retry-After.
  std::size_t max_in_flight = 512 * 1024 * 1024;
  // How long a stop waits for requests in progress before closing them.
  std::chrono::seconds shutdown_grace{10};
  // Told of every finished exchange (the operator's log); may be empty.
  ExchangeObserver on_exchange;
  // How the server words the error answers it makes itself.
  ErrorAnswer error_answer = plain_error_answer;
};

struct HttpDaemon;

// A bound listening socket serving one handler.
class HttpServer {
 public:
  // Loads the TLS files, binds the address and starts answering; the
  // handler may be called from several threads at once.
  static Result<std::unique_ptr<HttpServer>> bind(Handler handler, const HttpSettings& settings);
  ~HttpServer();

  // The base URL clients use, with the bound port, such as "http://127.0.0.1:8080".
  const std::string& base_url() const { return base_url_; }

  // Enforces the request deadlines until stop(), then lets the requests in
  // progress finish within the shutdown grace and closes every connection.
  void run();

  // Loads the TLS certificate and key files again; new connections present
  // them, open ones go on. On failure the pair in use stays, and the error
  // says why. Safe to call from any thread.
  Result<void> reload_tls();

  // Stops accepting connections and makes run() drain and return; safe to
  // call from any thread, also before run() has started.
  void stop();

  // Like stop(), but no more handlers are called (a request read meanwhile
  // is answered 503) and run() closes the connections left once the answers
  // already awaited are out.
  void stop_now();

 private:
  HttpServer(std::unique_ptr<HttpDaemon> daemon, std::string base_url);

  std::unique_ptr<HttpDaemon> daemon_;
  std::string base_url_;
};

}  // namespace server
