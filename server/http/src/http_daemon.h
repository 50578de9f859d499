#pragma once

// The running server's shared state: the handler and settings, the open
// connections and what each address holds, the memory budget, and the
// exchanges a stop must wait for (in their handler, suspended until their
// answer comes, or with an answer given meanwhile still going out).

#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "exchange.h"
#include "http/handler.h"
#include "http/http_server.h"
#include "memory_budget.h"

namespace server {

struct HttpDaemon {
  Handler handler;
  HttpSettings settings;
  MHD_Daemon* mhd = nullptr;
  // Request and answer bodies held in memory right now, by every connection.
  std::unique_ptr<MemoryBudget> budget;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  // Wakes settle() and deliver(). Kept apart from `wake`: an exchange comes
  // back from suspension after nearly every create, and would wake the
  // sweeping thread for nothing each time.
  std::condition_variable settled;
  std::unordered_set<Connection*> connections;
  // Connections each client address holds, for max_connections_per_ip.
  std::unordered_map<std::string, unsigned> per_address;
  // Read without the mutex by every ending request: only a stopping server
  // waits for requests to end, so only then is it woken for each.
  std::atomic<bool> stopping = false;
  bool stop_now = false;
  // Exchanges whose handler is being called, whose connection is suspended
  // until the answer comes, or which are resumed and not yet seen again by
  // their connection's thread. The server must not stop while any is.
  // Atomic, with `closing`, so that every request does not take the mutex.
  std::atomic<std::size_t> awaited = 0;
  // Set once a stop no longer lets handlers be called: a request that finds
  // it set is refused, so none is counted in `awaited` after settle() has
  // seen it at zero.
  std::atomic<bool> closing = false;
  // Exchanges back from suspension whose answer is queued but not yet
  // sent: a stop lets them go out, since the work behind them is done.
  std::size_t delivering = 0;

  ~HttpDaemon();

  // Lets no more handlers be called, and waits until no answer is awaited:
  // every one has come and its connection is back in the server's hands.
  void settle();

  // Waits, at most until `deadline`, for the answers given while their
  // exchanges were suspended to be sent.
  void deliver(SteadyClock::time_point deadline);

  // Counts the exchange as awaited, before its handler is called; false,
  // counting nothing, once the server is closing.
  bool await_answer(Exchange& exchange);
  // Stops counting the exchange as awaited, if it was.
  void answer_came(Exchange& exchange);
  void count_delivering(Exchange& exchange, bool now);

  // Closes every connection past its deadline. Called with the mutex held,
  // which keeps every listed socket open: a connection leaves the list
  // before the server closes its socket.
  void sweep(SteadyClock::time_point now);

  // Counts `c` against its address's cap, or says it is past it; with the
  // mutex held.
  bool admit(Connection& c);
  void forget(const Connection& c);

  // Requests whose request line is in and whose answer is not yet sent.
  std::size_t requests_in_progress() const;
};

}  // namespace server
