#include "http_daemon.h"

#include <sys/socket.h>

#include <algorithm>

namespace server {

HttpDaemon::~HttpDaemon() {
  if (mhd == nullptr) return;
  settle();
  MHD_stop_daemon(mhd);
}

void HttpDaemon::settle() {
  closing = true;
  std::unique_lock lock(mutex);
  settled.wait(lock, [this] { return awaited == 0; });
}

void HttpDaemon::deliver(SteadyClock::time_point deadline) {
  std::unique_lock lock(mutex);
  settled.wait_until(lock, deadline, [this] { return delivering == 0; });
}

// Sequentially consistent: either the request sees `closing` and backs
// out, or settle() sees it counted and waits for it.
bool HttpDaemon::await_answer(Exchange& exchange) {
  ++awaited;
  exchange.awaited = true;
  if (!closing) return true;
  answer_came(exchange);
  return false;
}

void HttpDaemon::answer_came(Exchange& exchange) {
  if (!exchange.awaited) return;
  exchange.awaited = false;
  // Only a closing server waits for the count, so only then is it woken.
  if (--awaited == 0 && closing) {
    std::lock_guard lock(mutex);
    settled.notify_all();
  }
}

void HttpDaemon::count_delivering(Exchange& exchange, bool now) {
  std::lock_guard lock(mutex);
  if (exchange.delivering == now) return;
  exchange.delivering = now;
  if (now) {
    ++delivering;
  } else if (--delivering == 0) {
    settled.notify_all();
  }
}

void HttpDaemon::sweep(SteadyClock::time_point now) {
  const auto timeout = settings.request_timeout;
  for (Connection* c : connections) {
    if (c->cut != Cut::none) continue;
    const SteadyClock::time_point began{SteadyClock::duration(c->phase_began)};
    const Cut cut =
        judge_slowness(c->phase, now - began, c->received, timeout, settings.min_body_rate);
    if (cut != Cut::none) {
      c->cut = cut;
      // The server notices the closed socket and drops the connection.
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
}

// A trusted proxy carries many clients' connections and limits them
// itself; the total cap still holds for it.
bool HttpDaemon::admit(Connection& c) {
  const unsigned cap = settings.max_connections_per_ip;
  if (cap == 0 || in_ranges(c.peer_address, settings.trusted_proxies)) return true;
  unsigned& held = per_address[c.peer_address];
  if (held >= cap) return false;
  ++held;
  c.counted_per_address = true;
  return true;
}

void HttpDaemon::forget(const Connection& c) {
  if (!c.counted_per_address) return;
  const auto held = per_address.find(c.peer_address);
  if (--held->second == 0) per_address.erase(held);
}

std::size_t HttpDaemon::requests_in_progress() const {
  return static_cast<std::size_t>(std::count_if(
      connections.begin(), connections.end(), [](Connection* c) { return c->in_request.load(); }));
}

}  // namespace server
