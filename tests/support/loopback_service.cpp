#include "support/loopback_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// A peer that keeps the service waiting this long is given up on.
constexpr int kPatienceMs = 10000;

// The views need not end in a NUL, so the sizes are compared first and then bound the comparison.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool name_before(const std::pair<std::string, std::string>& a,
                 const std::pair<std::string, std::string>& b) {
  return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
}

ScriptedAnswer json_answer(int status, std::string body) {
  return {
      .status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

// What a request gets when the test scripted no answer for it. The test fails
// even when it expects the client to fail, and the failure names the request.
ScriptedAnswer unscripted(const RecordedRequest& request) {
  std::string what = "no answer was scripted for " + request.method + " " + request.target;
  // This runs on a connection's thread, so the failure is recorded without stopping the test. The
  // client gets the same text as a 500, which lets it finish.
  ADD_FAILURE() << "loopback service: " << what;
  return {.status = 500, .body = std::move(what), .headers = {{"Content-Type", "text/plain"}}};
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Codes not listed, such as 401, still need some phrase to make a complete status line.
      return "Status";
  }
}

// The bytes of a scripted HTTP answer: its head, and its body or the part
// of it sent before the connection drops.
std::string http_bytes(const ScriptedAnswer& answer) {
  std::string bytes = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                      std::string(reason_phrase(answer.status)) + "\r\n";
  for (const auto& [name, value] : answer.headers) bytes += name + ": " + value + "\r\n";
  // HTTP allows no body with 1xx, 204 or 304, so these get neither a length nor body bytes.
  const bool has_body = answer.status >= 200 && answer.status != 204 && answer.status != 304;
  // The length is that of the whole body even when cut_after shortens it. With a 10 byte body and
  // cut_after 4, the head announces 10 and 4 follow, so the client sees the connection end too
  // early.
  if (has_body) bytes += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  if (has_body) bytes += answer.body.substr(0, answer.cut_after.value_or(answer.body.size()));
  return bytes;
}

// Parses a request's head (without its blank line) into `request`.
void parse_head(std::string_view head, RecordedRequest& request) {
  // find gives npos when there is no line break; min turns that into the end of the head.
  const std::size_t line_end = std::min(head.find("\r\n"), head.size());
  const std::string_view line = head.substr(0, line_end);
  // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at 3 and
  // 6, so the target is the 2 characters from 4. With fewer than two spaces, method and target
  // stay empty.
  const std::size_t method_end = line.find(' ');
  const std::size_t target_end = line.rfind(' ');
  if (method_end != std::string_view::npos && target_end > method_end) {
    request.method = line.substr(0, method_end);
    request.target = line.substr(method_end + 1, target_end - method_end - 1);
  }
  for (std::size_t at = line_end; at < head.size();) {
    // Here `at` is the line break before the next field, so adding 2 skips it and stays within the
    // head.
    const std::size_t start = at + 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view field = head.substr(start, end - start);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    }
    at = end;
  }
  // Sorting gives tests a header order that does not depend on the client. It is stable, so
  // repeated headers keep their order of arrival, and header() finds the first of them.
  std::stable_sort(request.headers.begin(), request.headers.end(), name_before);
}

// One accepted connection, over TLS or not. Every wait also ends when the
// service stops (`stop` becomes readable).
class Channel {
 public:
  // Takes over `fd` and closes it in the destructor; `stop` and `tls` stay with the service and
  // must outlive the channel.
  Channel(int fd, int stop, SSL_CTX* tls) : fd_(fd), stop_(stop) {
    // Blocking I/O bounded by the patience, so a stuck peer cannot hang a test.
    const timeval patience{kPatienceMs / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const int on = 1;
    // Without this, small pieces of a paced answer could be held back and merged with later ones.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      // The handshake's reads and writes are bounded by the timeouts set above. A failure only
      // marks the channel, so callers must ask usable() before reading. Clearing the error queue
      // keeps old entries from confusing later OpenSSL calls on this thread.
      if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
        ERR_clear_error();
        broken_ = true;
      }
    }
  }
  ~Channel() {
    // SSL_free leaves a descriptor given through SSL_set_fd open, so it is closed separately,
    // after the SSL object is gone.
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool usable() const { return !broken_; }

  // Reads some bytes into `into`; false at the end, on an error or a stop.
  bool read_some(std::string& into) {
    char buffer[65536];
    // OpenSSL may hold decrypted bytes that poll cannot see. Waiting for the socket then could
    // last the full patience although data is ready.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      if (!wait_for(POLLIN)) return false;
    }
    const int got = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                    : static_cast<int>(recv(fd_, buffer, sizeof buffer, 0));
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!wait_for(POLLOUT)) return false;
      // A write may take just part of the bytes, so the loop drops what was sent and goes on.
      // MSG_NOSIGNAL covers the plain socket; SSL_write has no such flag and relies on SIGPIPE
      // being ignored by ServiceState.
      const int sent = ssl_ != nullptr
                           ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                           : static_cast<int>(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Ends the stream in the way a server does after its answer. Everything
  // the peer sent was read, so this is a plain end of stream rather than a
  // reset that could discard the answer in flight.
  void finish() {
    // The TLS close notice has to go out before the sending side is shut, or it could no longer be
    // sent.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
  }

  // Holds the connection until the service stops or the peer goes away.
  void hold() {
    // There is no timeout, and what woke the poll is not looked at, since any event ends the hold.
    // A peer that closes makes its socket readable.
    pollfd polls[] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (poll(polls, 2, -1) < 0 && errno == EINTR) {
    }
  }

 private:
  bool wait_for(short events) const {
    pollfd polls[] = {{fd_, events, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      const int ready = poll(polls, 2, kPatienceMs);
      if (ready < 0 && errno == EINTR) continue;
      // A timeout gives false, and a stop wins even when the socket is ready too. Error and
      // hang-up events count as ready, so the read or write that follows reports the failure.
      return ready > 0 && polls[1].revents == 0 && polls[0].revents != 0;
    }
  }

  int fd_;
  int stop_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
};

// The Content-Length a request declares; 0 when it declares none.
std::size_t declared_length(const RecordedRequest& request) {
  const auto length = request.header("Content-Length");
  // strtoul gives 0 for text that does not start with a number, which reads as no body.
  return length ? std::strtoul(length->c_str(), nullptr, 10) : 0;
}

}  // namespace

// Owns the listener, the stop pipe, the TLS context and the threads. mutex_ guards the queued
// answers and the recorded requests; the other fields that connections use are set before the
// first thread starts.
class ServiceState {
 public:
  explicit ServiceState(ServiceOptions options)
      : tls_(std::move(options.tls)), otherwise_(std::move(options.otherwise)) {
    // Writing to a peer that went away must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    if (tls_) {
      tls_context_ = SSL_CTX_new(TLS_server_method());
      if (tls_context_ == nullptr ||
          SSL_CTX_use_certificate_chain_file(tls_context_, tls_->server_certificate.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_context_, tls_->server_key.c_str(), SSL_FILETYPE_PEM) !=
              1) {
        throw std::runtime_error("loopback service: bad TLS setup");
      }
    }
    // The byte written at the end is never read, so the pipe stays readable and one write wakes
    // each thread that polls it.
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("loopback service: pipe failed");
    stop_read_ = stop[0];
    stop_write_ = stop[1];
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the system picks a free one and getsockname tells which. Tests
    // running side by side then do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("loopback service: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the descriptors and the TLS context at once. The
    // socket already listens, so a client may connect as soon as the constructor returns.
    accepting_ = std::thread([this] { accept_all(); });
  }

  ~ServiceState() {
    const char byte = 0;
    (void)!write(stop_write_, &byte, 1);
    // The accepting thread must end first: it is the one that adds to connections_, so the loop
    // below then sees a vector that no longer changes. Descriptors and TLS context are released
    // after the joins, when no thread uses them.
    accepting_.join();
    for (auto& connection : connections_) connection.join();
    close(listener_);
    close(stop_read_);
    close(stop_write_);
    if (tls_context_ != nullptr) SSL_CTX_free(tls_context_);
  }

  int port() const { return port_; }
  const std::optional<TestCa>& tls() const { return tls_; }

  void queue(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(answer));
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    // Gives a copy, so a test can examine it while further connections add to the original.
    return requests_;
  }

  bool await_requests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // The count is the total since the service started, so requests that came before the call are
    // included. The result is false when 60 seconds pass without reaching it.
    return arrived_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return requests_.size() >= count; });
  }

 private:
  void accept_all() {
    for (;;) {
      pollfd polls[] = {{listener_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
      if (poll(polls, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a connection still waiting at the stop is not taken up.
      if (polls[1].revents != 0) return;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // With a thread for each connection, one held silent does not block the others.
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Channel channel(fd, stop_read_, tls_context_);
    if (!channel.usable()) return;
    RecordedRequest request;
    // A request that breaks off is neither recorded nor given an answer, so the queue keeps its
    // place.
    if (!read_request(channel, request)) return;
    ScriptedAnswer answer = take_answer(request);
    if (answer.silent) return channel.hold();
    // Raw bytes go out unchanged, without a status line or length. An empty raw answer skips the
    // loop below and just closes the connection.
    const std::string bytes = answer.raw ? *answer.raw : http_bytes(answer);
    const std::size_t pieces = std::max<std::size_t>(answer.pace.pieces, 1);
    // The added 1 keeps the step above zero and the count within `pieces`. 10 bytes in 3 pieces
    // give a step of 4 and writes of 4, 4 and 2; 2 bytes in 4 pieces give just two writes.
    const std::size_t piece = bytes.size() / pieces + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // The pause comes before each piece, the first included, so it also delays the start of the
      // answer.
      if (answer.pace.pause.count() > 0) std::this_thread::sleep_for(answer.pace.pause);
      if (!channel.write_all(std::string_view(bytes).substr(at, piece))) return;
    }
    channel.finish();
  }

  // Reads the head and the Content-Length body of one request, answering an
  // expectation of "100 Continue" as a server does.
  bool read_request(Channel& channel, RecordedRequest& request) {
    std::string& raw = request.raw;
    std::size_t head_end = std::string::npos;
    while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
      if (!channel.read_some(raw)) return false;
    }
    parse_head(std::string_view(raw).substr(0, head_end), request);
    // The 4 is the blank line's "\r\n\r\n": a head ending at 50 with a declared length of 20 is
    // complete at 74 bytes.
    const std::size_t total = head_end + 4 + declared_length(request);
    const auto expect = request.header("Expect");
    // The interim answer is sent only while part of the body is still missing; a client that sent
    // it already is not waiting.
    if (expect && same_name(*expect, "100-continue") && raw.size() < total &&
        !channel.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    while (raw.size() < total) {
      if (!channel.read_some(raw)) return false;
    }
    request.body = raw.substr(head_end + 4);
    return true;
  }

  ScriptedAnswer take_answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // Recording and choosing under one lock pairs them: with several connections at once, the
    // first request recorded still gets the first queued answer.
    requests_.push_back(request);
    arrived_.notify_all();
    if (!queued_.empty()) {
      ScriptedAnswer answer = std::move(queued_.front());
      queued_.pop_front();
      return answer;
    }
    return otherwise_ ? *otherwise_ : unscripted(request);
  }

  const std::optional<TestCa> tls_;
  const std::optional<ScriptedAnswer> otherwise_;
  SSL_CTX* tls_context_ = nullptr;
  int listener_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  int port_ = -1;
  std::thread accepting_;
  std::vector<std::thread> connections_;  // touched only by the accepting thread until it ends

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<ScriptedAnswer> queued_;
  std::vector<RecordedRequest> requests_;
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

LoopbackService::LoopbackService(ServiceOptions options)
    : state_(std::make_unique<ServiceState>(std::move(options))) {}

// Defined here, where ServiceState is complete, because unique_ptr needs the full type to delete
// it.
LoopbackService::~LoopbackService() = default;

std::string LoopbackService::base_url() const {
  // There is no slash at the end, so callers append paths that begin with one.
  return std::string(state_->tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

int LoopbackService::port() const {
  return state_->port();
}

const std::optional<TestCa>& LoopbackService::tls() const {
  return state_->tls();
}

void LoopbackService::queue(ScriptedAnswer answer) {
  state_->queue(std::move(answer));
}

void LoopbackService::queue_json(int status, std::string body) {
  queue(json_answer(status, std::move(body)));
}

std::vector<RecordedRequest> LoopbackService::requests() const {
  return state_->requests();
}

bool LoopbackService::await_requests(std::size_t count) const {
  return state_->await_requests(count);
}

}  // namespace test_support
