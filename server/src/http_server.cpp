#include "http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "request_log.h"

namespace server {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the log line of the request being served on this thread needs to
// know beyond the request and the answer. httplib serves each connection on
// one pool thread from its first byte to its answer, so this is per request.
struct Trace {
  std::optional<SteadyTime> started;
  std::string detail;
};
thread_local Trace current_trace;

bool names_header(const Response& answer, std::string_view name) {
  for (const auto& header : answer.headers) {
    if (header.first.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.first.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

void write_answer(const Response& answer, httplib::Response& res) {
  res.status = answer.status;
  res.headers.clear();
  if (!names_header(answer, "Cache-Control")) res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (!answer.allow.empty()) res.set_header("Allow", answer.allow);
  if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
  current_trace.detail = answer.log_detail;
}

void write_error(int status, std::string_view code, std::string message, httplib::Response& res) {
  write_answer(error_response(status, code, std::move(message)), res);
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The media type of a Content-Type value, without parameters or case.
std::string media_type(const std::string& value) {
  std::string type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  return lower_case(type);
}

// Bodies are JSON, sent as they are. Rejecting compressed bodies keeps a
// small compressed upload from growing past the size limit in memory, and
// rejecting other media types keeps form parsers out of the way.
httplib::Server::HandlerResponse screen_request(const httplib::Request& req,
                                                httplib::Response& res) {
  current_trace = Trace{std::chrono::steady_clock::now(), {}};
  const std::string encoding = lower_case(req.get_header_value("Content-Encoding"));
  if (!encoding.empty() && encoding != "identity") {
    write_error(415, "UNSUPPORTED_MEDIA_TYPE", "Compressed request bodies are not accepted", res);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.has_header("Content-Type") &&
      media_type(req.get_header_value("Content-Type")) != "application/json") {
    write_error(415, "UNSUPPORTED_MEDIA_TYPE", "Request bodies must be application/json", res);
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// Gives httplib's own failure answers (unparsable requests, oversized
// bodies, unknown methods) an ApiError body like every other failure.
httplib::Server::HandlerResponse fill_error_body(const httplib::Request&, httplib::Response& res) {
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  std::string_view code = "BAD_REQUEST";
  std::string message = "Malformed request";
  if (res.status == 404) {
    code = "NOT_FOUND";
    message = "No such endpoint";
  } else if (res.status == 413) {
    code = "PAYLOAD_TOO_LARGE";
    message = "Request body is too large";
  } else if (res.status == 414) {
    code = "URI_TOO_LONG";
    message = "Request URI is too long";
  } else if (res.status >= 500) {
    code = "INTERNAL_ERROR";
    message = "Internal server error";
  }
  write_error(res.status, code, message, res);
  return httplib::Server::HandlerResponse::Handled;
}

void log_request(const httplib::Request& req, const httplib::Response& res) {
  std::optional<std::chrono::nanoseconds> duration;
  if (current_trace.started) duration = std::chrono::steady_clock::now() - *current_trace.started;
  const std::string line = format_log_line(std::chrono::system_clock::now(), req.method, req.path,
                                           res.status, duration, current_trace.detail);
  current_trace = Trace{};
  // One write per line, so lines from concurrent requests never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// httplib listens with a backlog of 5 connections. Every request here opens
// a connection of its own, so a burst of clients overflows that, and each
// dropped attempt waits a second for its retry. Listening again on the
// bound socket raises the backlog; the socket is a protected member of
// httplib::Server, reached through this derived accessor.
struct ListeningSocket : httplib::Server {
  static socket_t of(const httplib::Server& server) {
    return (server.*(&ListeningSocket::svr_sock_)).load();
  }
};
constexpr int kListenBacklog = 512;

std::string url_host(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<httplib::Server> server, std::string base_url)
    : server_(std::move(server)), base_url_(std::move(base_url)) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Handler handler,
                                                     const HttpSettings& settings) {
  const bool tls = settings.tls_cert.has_value();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    server =
        std::make_unique<httplib::SSLServer>(settings.tls_cert->c_str(), settings.tls_key->c_str());
    if (!server->is_valid()) {
      return fail("cannot load the TLS certificate '" + *settings.tls_cert + "' and key '" +
                  *settings.tls_key + "'");
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }

  server->set_payload_max_length(settings.max_body);
  // One request per connection: a rejected request's unread body is never
  // taken for the start of the next request (nor its bytes logged as one).
  // Clients of this service make a single request per run anyway.
  server->set_keep_alive_max_count(1);
  // httplib's default socket options include SO_REUSEPORT, which would let a
  // second instance bind the same port and silently take half the requests.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_pre_routing_handler(screen_request);
  server->set_error_handler(httplib::Server::HandlerWithResponse(fill_error_body));
  server->set_logger(log_request);
  server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        write_error(500, "INTERNAL_ERROR", "Internal server error", res);
        current_trace.detail = "unexpected exception";
      });

  // Requests without a body.
  auto answer = [handler](const httplib::Request& req, httplib::Response& res) {
    write_answer(handler({req.method, req.path, ""}), res);
  };
  // Every path goes to the service, which does its own routing. ("." would
  // not match a line break, which a percent-decoded path can hold.)
  const std::string any_path = R"([\s\S]*)";
  server->Get(any_path, answer);
  server->Options(any_path, answer);

  // Requests with a body, read here so the limit also holds for chunked bodies.
  const std::size_t max_body = settings.max_body;
  auto answer_with_body = [handler, max_body](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& read_body) {
    std::string body;
    bool too_large = false;
    const bool complete = read_body([&](const char* data, std::size_t length) {
      if (length > max_body - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (too_large || res.status == 413) {
      write_error(413, "PAYLOAD_TOO_LARGE", "Request body is too large", res);
    } else if (!complete) {
      write_error(400, "BAD_REQUEST", "Request body could not be read", res);
    } else {
      write_answer(handler({req.method, req.path, body}), res);
    }
  };
  server->Post(any_path, answer_with_body);
  server->Put(any_path, answer_with_body);
  server->Patch(any_path, answer_with_body);
  server->Delete(any_path, answer_with_body);

  int port = settings.port;
  errno = 0;
  const bool bound = port == 0 ? (port = server->bind_to_any_port(settings.host)) > 0
                               : server->bind_to_port(settings.host, port);
  if (!bound) {
    const int error = errno;
    return fail("cannot listen on " + url_host(settings.host) + ":" +
                std::to_string(settings.port) +
                (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  ::listen(ListeningSocket::of(*server), kListenBacklog);
  std::string base_url = std::string(tls ? "https://" : "http://") + url_host(settings.host) + ":" +
                         std::to_string(port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(server), std::move(base_url)));
}

void HttpServer::run() {
  server_->listen_after_bind();
  finished_ = true;
}

void HttpServer::stop() {
  // httplib ignores stop() until its accept loop is running; a stop signal
  // can come earlier, right after the base URL is printed.
  while (!server_->is_running() && !finished_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_->stop();
}

}  // namespace server
