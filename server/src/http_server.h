#pragma once

// The HTTP face of the service: cpp-httplib reads requests (with the body
// size limit) and writes answers; everything else is the handler's.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "service.h"

namespace httplib {
class Server;
}

namespace server {

// Where and how to listen.
struct HttpSettings {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 picks a free port
  std::size_t max_body = 32 * 1024 * 1024;
  std::optional<std::string> tls_cert;  // PEM files; TLS only when both are set
  std::optional<std::string> tls_key;
};

// A bound listening socket serving one handler.
class HttpServer {
 public:
  // Loads the TLS files and binds the address; nothing is served before run().
  static Result<std::unique_ptr<HttpServer>> bind(Handler handler, const HttpSettings& settings);
  ~HttpServer();

  // The base URL clients use, with the bound port, such as "http://127.0.0.1:8080".
  const std::string& base_url() const { return base_url_; }

  // Serves requests until stop(); requests in progress finish before it returns.
  void run();

  // Makes run() return; safe to call from any thread, also before run()
  // has started serving. Call it only while run() is called or will be.
  void stop();

 private:
  HttpServer(std::unique_ptr<httplib::Server> server, std::string base_url);

  std::unique_ptr<httplib::Server> server_;
  std::string base_url_;
  std::atomic<bool> finished_ = false;
};

}  // namespace server
