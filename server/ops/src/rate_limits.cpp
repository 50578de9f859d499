/*
 * Limits how fast each client may call the API, using token buckets. The wrapper picks the write
 * or the read table, reduces the client address to a group and takes one token; when none is left
 * it answers 429 with the seconds to wait. Buckets refill from the elapsed time when they are
 * looked at, so no timer runs. A table is guarded by one mutex and never holds more buckets than
 * its cap.
 */
#include "ops/rate_limits.h"

#include "api/error_response.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <memory>

namespace server {

// One IPv6 host can usually pick among many addresses in its /64, so the whole /64 shares a
// budget. Text that is not IPv6, plain IPv4 and the empty string included, comes back unchanged.
std::string client_group(std::string_view address) {
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return text;
  constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  // Mapped IPv4 addresses begin with eight zero bytes, so without this branch they would share the
  // single group "::/64".
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    char shown[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, bytes.data() + 12, shown, sizeof shown);
    return shown;
  }
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  char shown[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), shown, sizeof shown);
  return std::string(shown) + "/64";
}

BucketTable::BucketTable(RateBudget budget, std::size_t max_clients)
    : budget_(budget), max_clients_(std::max<std::size_t>(max_clients, 1)) {}

// With 2 per minute, 30 seconds add one token. A time that is not later changes nothing, not even
// `updated`, so no interval is counted twice.
void BucketTable::refill(Bucket& bucket, Clock::time_point now) const {
  if (now <= bucket.updated) return;
  const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
  bucket.tokens =
      std::min<double>(budget_.per_minute, bucket.tokens + elapsed * budget_.per_minute / 60.0);
  bucket.updated = now;
}

// The caller must hold mutex_, also while it uses the returned pointer. The sweep over the table
// runs only when an unknown client meets a full table.
BucketTable::Bucket* BucketTable::find_or_add(std::string_view client, Clock::time_point now) {
  const std::string key(client);
  if (auto found = buckets_.find(key); found != buckets_.end()) return &found->second;
  if (buckets_.size() >= max_clients_) {
    // A bucket that has refilled completely is as good as a new one.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second, now);
      it = it->second.tokens >= budget_.per_minute ? buckets_.erase(it) : std::next(it);
    }
  }
  const Bucket fresh{static_cast<double>(budget_.per_minute), now};
  if (buckets_.size() < max_clients_) return &buckets_.emplace(key, fresh).first->second;
  // The shared bucket starts full only once; filling it for each newcomer would let them through
  // without limit.
  if (!overflow_started_) {
    overflow_ = fresh;
    overflow_started_ = true;
  }
  return &overflow_;
}

std::optional<std::chrono::seconds> BucketTable::take(std::string_view client,
                                                      Clock::time_point now) {
  // Zero means no limit. Returning here also keeps the division below away from zero and stores no
  // bucket.
  if (budget_.per_minute == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  Bucket& bucket = *find_or_add(client, now);
  refill(bucket, now);
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return std::nullopt;
  }
  // With 2 per minute and an empty bucket this is 1 * 60 / 2 = 30 seconds. Fractions round up, so
  // a client that waits as told finds a whole token.
  const double wait = (1 - bucket.tokens) * 60.0 / budget_.per_minute;
  return std::chrono::seconds(std::max<std::int64_t>(1, std::llround(std::ceil(wait))));
}

std::size_t BucketTable::size() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

namespace {

// Which budget an API request spends, if any.
enum class Spends { nothing, write, read };

Spends spends(const Request& request) {
  if (!request.path.starts_with("/api/")) return Spends::nothing;
  if (request.method == "POST") return Spends::write;
  return Spends::read;
}

}  // namespace

Handler with_rate_limits(Handler next, RateLimits limits, Metrics& metrics) {
  // Copies of the handler share these tables, and so the budgets.
  auto writes = std::make_shared<BucketTable>(limits.writes, kMaxRateLimitedClients);
  auto reads = std::make_shared<BucketTable>(limits.reads, kMaxRateLimitedClients);
  return [next = std::move(next), writes, reads, &metrics](const Request& request,
                                                           Responder responder) {
    const Spends kind = spends(request);
    if (kind == Spends::nothing) return next(request, std::move(responder));
    BucketTable& table = kind == Spends::write ? *writes : *reads;
    const auto wait = table.take(client_group(request.client_address), BucketTable::Clock::now());
    if (!wait) return next(request, std::move(responder));
    metrics.record_refusal(kind == Spends::write ? "rate_limited_writes" : "rate_limited_reads");
    Response refused = error_response(429, "RATE_LIMITED", "Too many requests; try again later");
    refused.headers.emplace_back("Retry-After", std::to_string(wait->count()));
    responder(std::move(refused));
  };
}

}  // namespace server
