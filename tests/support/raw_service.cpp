/*
 * Plays back one fixed byte string to TCP clients on the loopback address, in parts and with
 * pauses if asked. The constructor opens the listening socket and starts a thread that takes
 * connections one after another: it reads a request, records it, then sends the answer and closes.
 * The recorded requests are shared with the test's thread and guarded by a mutex. A pipe carries
 * the stop: the destructor writes to it, and each poll in the service thread watches it.
 */
#include "support/raw_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace test_support {

namespace {

// A peer that sends nothing for this long is given up on.
constexpr int kPatienceMs = 10000;

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, perhaps after it had been given to another file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The Content-Length a request head declares; 0 when it declares none.
std::size_t declared_length(std::string_view head) {
  // The leading line break ties the match to the start of a header line, so the same words inside
  // a value or the request line don't count.
  constexpr std::string_view name = "\r\ncontent-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    if (head.size() - at >= name.size() &&
        strncasecmp(head.data() + at, name.data(), name.size()) == 0) {
      // Parsing skips the space after the colon and stops at the next carriage return:
      // "Content-Length: 12" gives 12.
      return std::strtoul(head.data() + at + name.size(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

class RawServiceState {
 public:
  RawServiceState(std::string answer, RawPace pace) : answer_(std::move(answer)), pace_(pace) {
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("raw service: pipe failed");
    stop_read_ = stop[0];
    stop_write_ = stop[1];
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and getsockname() reads it back.
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("raw service: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because run() uses the listener and the pipe as soon as it begins.
    thread_ = std::thread([this] { run(); });
  }

  ~RawServiceState() {
    // The byte is not read back, so the pipe stays readable and every later wait_for() fails too.
    // The descriptors are closed only after the join, while no thread can still be polling them.
    const char byte = 0;
    (void)!write(stop_write_, &byte, 1);
    thread_.join();
    close(listener_);
    close(stop_read_);
    close(stop_write_);
  }

  int port() const { return port_; }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits until `fd` is ready for `events`; false when the service stops or
  // the peer keeps it waiting too long.
  bool wait_for(int fd, short events) const {
    pollfd polls[] = {{fd, events, 0}, {stop_read_, POLLIN, 0}};
    for (;;) {
      const int ready = poll(polls, 2, kPatienceMs);
      if (ready < 0 && errno == EINTR) continue;
      // A stop wins even when `fd` is ready as well. An error or hang-up on `fd` counts as ready,
      // so the recv or send that follows reports it.
      return ready > 0 && polls[1].revents == 0 && polls[0].revents != 0;
    }
  }

  void run() {
    while (wait_for(listener_, POLLIN)) {
      const Descriptor connection(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() >= 0) serve(connection.get());
    }
  }

  void serve(int connection) {
    std::string request;
    if (!read_request(connection, request)) return;
    {
      // Recorded before the first byte of the answer leaves, so a client that has its answer finds
      // its request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const std::size_t pieces = std::max<std::size_t>(pace_.pieces, 1);
    // Rounded up past the quotient so that no more than `pieces` parts result: 10 bytes in 4
    // pieces gives parts of 3, 3, 3 and 1. An empty answer skips the loop and the connection just
    // closes.
    const std::size_t piece = answer_.size() / pieces + 1;
    for (std::size_t at = 0; at < answer_.size(); at += piece) {
      if (pace_.pause.count() > 0) std::this_thread::sleep_for(pace_.pause);
      std::string_view rest = std::string_view(answer_).substr(at, piece);
      while (!rest.empty() && wait_for(connection, POLLOUT)) {
        // A send may take only part of the bytes. Not blocking here brings the thread back to
        // wait_for(), where it notices a stop, and MSG_NOSIGNAL keeps a departed peer from killing
        // the test process with SIGPIPE.
        const ssize_t sent =
            send(connection, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return;
        if (sent > 0) rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      if (!rest.empty()) return;
    }
    // Everything the peer sent was read, so closing sends a plain end of
    // stream rather than a reset that could discard the answer in flight.
    shutdown(connection, SHUT_WR);
  }

  // Reads the head and the Content-Length body of one request.
  bool read_request(int connection, std::string& request) const {
    std::size_t head_end = std::string::npos;
    std::size_t total = 0;
    char buffer[65536];
    while (head_end == std::string::npos || request.size() < total) {
      if (!wait_for(connection, POLLIN)) return false;
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      // A peer that closes before its request is complete gets no answer and leaves no record.
      if (got <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(got));
      if (head_end == std::string::npos) {
        // Searched from the beginning each time, since the blank line may be split between two
        // reads.
        head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          // A head of 40 bytes declaring 12 makes 40 + 4 + 12 = 56 bytes to wait for.
          total = head_end + 4 + declared_length(std::string_view(request).substr(0, head_end));
        }
      }
    }
    return true;
  }

  const std::string answer_;
  const RawPace pace_;
  int listener_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

RawService::RawService(std::string answer, RawPace pace)
    : state_(std::make_unique<RawServiceState>(std::move(answer), pace)) {}

// Defined here, where RawServiceState is complete, as the unique_ptr must be able to delete it.
RawService::~RawService() = default;

std::string RawService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port());
}

std::vector<std::string> RawService::requests() const {
  return state_->requests();
}

}  // namespace test_support
