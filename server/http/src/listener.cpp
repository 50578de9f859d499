/*
 * Resolves a host and port and opens one listening socket on the first resolved address that
 * accepts it. HttpServer::bind calls this before starting the daemon, which takes the descriptor
 * and address family, while the port goes into the base URL. The caller owns the returned
 * descriptor.
 */
#include "listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"

namespace server {

namespace {

constexpr int kListenBacklog = 512;

}  // namespace

std::string url_host(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

Result<Listener> listen_on(const std::string& host, int port) {
  const std::string port_text = std::to_string(port);
  const std::string where = url_host(host) + ":" + port_text;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int status = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
      status != 0) {
    return fail("cannot listen on " + where + ": " + gai_strerror(status));
  }
  // The last failure, reported only if no address works; a later success makes it irrelevant.
  int error = 0;
  Listener listener;
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEADDR lets a restart bind while old connections linger; no
    // SO_REUSEPORT, which would let a second instance silently take half
    // the requests.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, address->ai_addr, address->ai_addrlen) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
      // Saved before close(), which may overwrite errno.
      error = errno;
      close(fd);
      continue;
    }
    // Asks the kernel what was bound: for port 0 only it knows the port picked.
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
    listener.fd = fd;
    listener.ipv6 = bound.ss_family == AF_INET6;
    listener.port = ntohs(listener.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    break;
  }
  freeaddrinfo(found);
  if (listener.fd < 0) {
    return fail("cannot listen on " + where +
                (error != 0 ? ": " + os_error_without_number(error) : std::string()));
  }
  return listener;
}

void raise_open_file_limit() {
  rlimit limit{};
  // Raises the soft limit to the hard one, which needs no privilege; on failure the old limit
  // stays.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace server
