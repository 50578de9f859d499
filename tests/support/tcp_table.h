#pragma once

// The kernel's table of IPv4 TCP sockets (/proc/net/tcp), for tests that
// must see what the kernel holds: a listen backlog, bytes not yet read.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

struct TcpSocket {
  int local_port = 0;
  int remote_port = 0;
  int state = 0;           // 0x0A is LISTEN
  long send_queue = 0;     // bytes not yet acknowledged by the peer
  long receive_queue = 0;  // bytes not yet read; for LISTEN, connections not yet accepted
};

inline std::vector<TcpSocket> tcp_sockets() {
  // Fields are hex: "ADDRESS:PORT", the state, then "SEND:RECEIVE".
  const auto after_colon = [](const std::string& field) {
    return std::stol(field.substr(field.find(':') + 1), nullptr, 16);
  };
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    sockets.push_back({static_cast<int>(after_colon(local)), static_cast<int>(after_colon(remote)),
                       static_cast<int>(std::stol(state, nullptr, 16)),
                       std::stol(queues.substr(0, queues.find(':')), nullptr, 16),
                       after_colon(queues)});
  }
  return sockets;
}

}  // namespace test_support
