#pragma once

// Token buckets per client, so one address flooding the API is slowed down
// while everyone else is served as usual. Writes (creates, reports, contact
// messages) and reads (views, deletions) have budgets of their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/handler.h"
#include "ops/metrics.h"

namespace server {

// So many requests a minute, in bursts up to the same number; 0 for no limit.
struct RateBudget {
  std::uint32_t per_minute = 0;
};

// The key a client is limited under: an IPv4 address as it is, an IPv6
// address by its /64 (one subscriber's usual allocation, which a client
// could otherwise walk through), an IPv4-mapped IPv6 address as its IPv4.
std::string client_group(std::string_view address);

// One bucket per client key, refilled continuously. Holds at most
// `max_clients` buckets: full ones (idle long enough to be as good as new)
// are forgotten when room is needed, and when none is, newcomers share one
// overflow bucket, so memory stays bounded whatever the number of clients.
// Pure apart from its lock: the caller passes the time.
class BucketTable {
 public:
  using Clock = std::chrono::steady_clock;

  BucketTable(RateBudget budget, std::size_t max_clients);

  // Takes one token from `client`'s bucket at `now`: nothing when there was
  // one, else how long until there will be (whole seconds, at least 1).
  std::optional<std::chrono::seconds> take(std::string_view client, Clock::time_point now);

  // Buckets held now.
  std::size_t size() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };

  void refill(Bucket& bucket, Clock::time_point now) const;
  Bucket* find_or_add(std::string_view client, Clock::time_point now);

  RateBudget budget_;
  std::size_t max_clients_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  Bucket overflow_;
  bool overflow_started_ = false;
};

// Both budgets of the API.
struct RateLimits {
  RateBudget writes{60};
  RateBudget reads{600};
};

// Most client buckets kept per budget: some megabytes at most.
inline constexpr std::size_t kMaxRateLimitedClients = 65536;

// Answers API requests past their client's budget with 429 RATE_LIMITED and
// Retry-After, counts them in `metrics` by budget, and passes the rest to
// `next`. Requests outside the API (the page, /healthz, /metrics) are not
// limited. `metrics` is borrowed.
Handler with_rate_limits(Handler next, RateLimits limits, Metrics& metrics);

}  // namespace server
