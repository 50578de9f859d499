#pragma once

// What the operator's log shows for an exchange that ended: the answer it
// got, an answer cut short, or why it was closed unanswered.

#include <microhttpd.h>

#include <optional>
#include <string>

#include "exchange.h"

namespace server {

struct LoggedEnd {
  int status = 0;
  std::string detail;
  bool timed = true;  // it has a duration: the request had started
};

// The log's record of `exchange`, ended with `code`; `server_status` is the
// status of the server's own answer to a request it could not parse (0 if
// none). Nothing for a client that went away before its answer was made.
std::optional<LoggedEnd> logged_end(const Exchange& exchange, MHD_RequestTerminationCode code,
                                    unsigned server_status);

}  // namespace server
