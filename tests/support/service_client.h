#pragma once

// An HTTP client of a service under test, with deadlines generous enough
// for a busy machine.

#include <httplib.h>

#include "support/server_process.h"

namespace test_support {

inline httplib::Client client_of(const ServerProcess& server) {
  httplib::Client client(server.base_url());
  client.set_connection_timeout(5);
  client.set_read_timeout(20);
  return client;
}

}  // namespace test_support
