#pragma once

// The listening socket the server accepts connections on, bound before the
// server starts so that a taken port is reported as such.

#include <string>

#include "core/error.h"

namespace server {

struct Listener {
  int fd = -1;
  int port = 0;  // as bound: the one picked when 0 was asked for
  bool ipv6 = false;
};

// A non-blocking listening socket on `host`:`port`.
Result<Listener> listen_on(const std::string& host, int port);

// `host` as a URL writes it: an IPv6 address in brackets.
std::string url_host(const std::string& host);

// Every connection holds a socket: lets the process hold as many as allowed.
void raise_open_file_limit();

}  // namespace server
