#pragma once

// A plain TCP connection to a service under test, from a chosen loopback
// address, for clients that misbehave on purpose or watch a connection's life.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/server_process.h"

namespace test_support {

class RawConnection {
 public:
  // `receive_buffer`, when not 0, sets the socket's receive buffer, for a
  // reader the server can send little to at a time.
  explicit RawConnection(const ServerProcess& server, const char* source = "127.0.0.1",
                         int receive_buffer = 0)
      : RawConnection(server.port(), source, receive_buffer) {}
  // To a server on 127.0.0.1:`port`.
  explicit RawConnection(int port, const char* source = "127.0.0.1", int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, source, &address.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(fd_); }

  bool connected() const { return connected_; }

  // The connection's own port, as the server sees it.
  int local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  // False once the server has closed its end.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // What the server sends until it closes the connection or `timeout`
  // passes; `closed` tells which.
  std::string receive(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) read_some();
    if (closed != nullptr) *closed = closed_;
    return take();
  }

  // Reads until `until` is in what came (or the server closes, or 20 s pass).
  std::string receive_until(std::string_view until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received_.find(until) == std::string::npos && !closed_ &&
           std::chrono::steady_clock::now() < deadline) {
      read_some();
    }
    return take();
  }

  // Reads one answer whole: its head, then the body its Content-Length
  // gives, or without one until the server closes (or 20 s pass).
  std::string receive_answer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answer_complete() && !closed_ && std::chrono::steady_clock::now() < deadline) {
      read_some();
    }
    return take();
  }

  // Whether the server closes the connection within `timeout`.
  bool closed_within(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) read_some();
    return closed_;
  }

 private:
  void read_some() {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, 50) <= 0) return;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
  }

  bool answer_complete() const {
    const std::size_t head_end = received_.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    const std::size_t at = received_.find(kLength);
    if (at == std::string::npos || at > head_end) return false;
    const std::size_t length = std::stoul(received_.substr(at + kLength.size()));
    return received_.size() >= head_end + 4 + length;
  }

  std::string take() {
    std::string got = std::move(received_);
    received_.clear();
    return got;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace test_support
