#pragma once

// What an operator watches: requests by endpoint and status, their latency,
// the notes stored and the purge runs, in Prometheus' text format.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace prometheus {
class Registry;
template <typename T>
class Family;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace server {

// The route `path` belongs to, as a label: note IDs never become labels, so
// the number of series stays small whatever clients ask for.
std::string_view endpoint_label(std::string_view path);

// The service's counters; safe to use from any thread.
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Counts one finished exchange by method, endpoint and status, whoever
  // answered it (the handler or the HTTP layer), and its duration when it
  // has one; a 507 also counts as a refusal for want of storage.
  void record_exchange(const ExchangeRecord& exchange);

  // Counts one purge run: "done", "skipped" (another instance purged) or "failed".
  void record_purge(std::string_view outcome);

  // Counts one request refused to protect the service, by reason:
  // "rate_limited_writes", "rate_limited_reads", "storage_full".
  void record_refusal(std::string_view reason);

  // Every metric in the text exposition format; `notes_stored` is left out
  // when the store could not count.
  std::string render(std::optional<std::int64_t> notes_stored);

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& latency_;
  prometheus::Family<prometheus::Counter>& purges_;
  prometheus::Family<prometheus::Counter>& refusals_;
  prometheus::Gauge& notes_stored_;
};

}  // namespace server
