#pragma once

// A port on 127.0.0.1 that nothing listens on right now: for a program that
// cannot report the port it bound, or for a client that must find no one.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

// The port the system picks for a socket bound and closed at once; -1 when
// it picks none.
inline int unused_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace test_support
