#pragma once

// One connection and one request on it, as the parts of the HTTP layer
// share them: the daemon's callbacks write them, the deadline sweep reads
// the connection's atomic fields from its own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/screening.h"
#include "memory_budget.h"

namespace server {

using SteadyClock = std::chrono::steady_clock;

class AnswerSlot;

struct Connection {
  int fd = -1;
  std::string peer_address;  // the client's IP address as text
  bool over_capacity = false;
  bool counted_per_address = false;  // holds one of its address's connections
  bool refused = false;              // past its address's cap: closed unanswered
  // The phase of its current request (or of waiting for one), and when it began.
  std::atomic<Phase> phase = Phase::headers;
  std::atomic<SteadyClock::rep> phase_began{};
  std::atomic<std::uint64_t> received = 0;  // body bytes of the current request
  std::atomic<bool> in_request = false;     // a request line is in, its answer not yet sent
  std::atomic<Cut> cut = Cut::none;

  void enter(Phase next) {
    phase_began = SteadyClock::now().time_since_epoch().count();
    phase = next;
  }
};

// One request, from its request line to its log line.
struct Exchange {
  Connection* connection = nullptr;
  std::string path;  // percent-decoded, without the query
  std::string method;
  bool headers_read = false;
  SteadyClock::time_point started;
  std::string body;
  std::size_t body_received = 0;  // bytes of the body read, kept or dropped
  bool too_large = false;         // the body passed the size limit
  bool no_room = false;           // the body met the memory budget; the rest is dropped
  std::string version;            // "HTTP/1.1", "HTTP/1.0"
  MemoryBudget::Holding holding;  // its bodies counted in memory
  int status = 0;                 // of the answer queued; 0 while none is
  std::string detail;
  // Why the connection was closed without an answer, and the status the
  // log shows for it.
  int closed_status = 0;
  std::string_view closed_detail;
  std::string client_address;
  std::string request_id;
  // Where the handler's answer arrives, once the handler is called.
  std::shared_ptr<AnswerSlot> slot;
  // Counted in the server's answers awaited: from before its handler is
  // called until its answer is back on its connection's thread.
  bool awaited = false;
  // Its connection is suspended until the answer comes, or resumed and not
  // yet seen again by its thread.
  bool suspended = false;
  // Its answer, given while it was suspended, is queued and not yet sent.
  bool delivering = false;
};

}  // namespace server
