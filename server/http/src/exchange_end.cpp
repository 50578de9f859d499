#include "exchange_end.h"

namespace server {

namespace {

// The status the log shows for an answer the client did not get in full,
// the figure operators know for "client closed request".
constexpr int kCutShortStatus = 499;

// The log's word for an answer the client did not get in full.
std::string_view cut_short(MHD_RequestTerminationCode code) {
  switch (code) {
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      return "answer cut short: the client stopped reading";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      return "answer cut short: the service stopped";
    default:
      return "answer cut short: the connection broke";
  }
}

}  // namespace

std::optional<LoggedEnd> logged_end(const Exchange& exchange, MHD_RequestTerminationCode code,
                                    unsigned server_status) {
  const Connection* c = exchange.connection;
  if (exchange.status != 0 && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    return LoggedEnd{exchange.status, exchange.detail};
  }
  if (exchange.status != 0) {
    // Logged apart from answers given: the client did not get this one.
    std::string detail(cut_short(code));
    if (!exchange.detail.empty()) detail += "; " + exchange.detail;
    return LoggedEnd{kCutShortStatus, std::move(detail)};
  }
  if (exchange.closed_status != 0) {
    return LoggedEnd{exchange.closed_status, std::string(exchange.closed_detail)};
  }
  if (server_status != 0) return LoggedEnd{static_cast<int>(server_status), {}, false};
  if (c != nullptr && c->cut == Cut::headers_late) {
    return LoggedEnd{408, "closed unanswered: headers not in time", false};
  }
  if (c != nullptr && c->cut == Cut::body_slow) {
    return LoggedEnd{408, "closed unanswered: body slower than the minimum rate"};
  }
  if (code == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN) {
    return LoggedEnd{503, "closed unanswered: the service stopped"};
  }
  return std::nullopt;
}

}  // namespace server
