/*
 * Counts requests, latencies, purge runs and refusals in a Prometheus registry of its own and
 * prints them as text. The record functions pick a time series by its labels and update it; render
 * then collects the registry and serializes what it holds. Paths and methods sent by clients are
 * first mapped to a small set of labels, because the registry keeps a series for each distinct
 * label set and would otherwise grow with what clients send.
 */
#include "ops/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "api/routes.h"

namespace server {

namespace {

// Seconds; from a cached view on loopback to a large note on a slow disk.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

}  // namespace

// The result is a known constant, never a view into `path`, so it does not depend on the request's
// lifetime. For example "/api/v1/notes/abc" gives "/api/v1/notes/{id}" and "/coffee" gives
// "other".
std::string_view endpoint_label(std::string_view path) {
  for (std::string_view known : routes::kFixed) {
    if (path == known) return known;
  }
  for (std::string_view known : {"/healthz", "/metrics"}) {
    if (path == known) return known;
  }
  // The size check keeps a bare prefix, with no id after it, from counting as a note.
  if (path.starts_with(routes::kNotePrefix) && path.size() > routes::kNotePrefix.size()) {
    return routes::kNote;
  }
  return "other";
}

// Members are initialised in the order the class declares them, so registry_ has to be declared
// before the families that register in it.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(prometheus::BuildCounter()
                    .Name("quorrel_http_requests_total")
                    .Help("Requests answered, by method, endpoint and status")
                    .Register(*registry_)),
      latency_(prometheus::BuildHistogram()
                   .Name("quorrel_http_request_duration_seconds")
                   .Help("Time from a request read in full to its answer, by endpoint")
                   .Register(*registry_)),
      purges_(prometheus::BuildCounter()
                  .Name("quorrel_purge_runs_total")
                  .Help("Purge runs of this instance, by outcome")
                  .Register(*registry_)),
      refusals_(prometheus::BuildCounter()
                    .Name("quorrel_refusals_total")
                    .Help("Requests refused to protect the service, by reason")
                    .Register(*registry_)),
      notes_stored_(prometheus::BuildGauge()
                        .Name("quorrel_notes_stored")
                        .Help("Notes in the database, live or awaiting the purge")
                        .Register(*registry_)
                        .Add({})) {}

Metrics::~Metrics() = default;

void Metrics::record_exchange(const ExchangeRecord& exchange) {
  const std::string endpoint(endpoint_label(exchange.path));
  // Methods outside the API's few are one label too, for the same reason.
  std::string method_label = "other";
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (exchange.method == known) method_label = std::string(known);
  }
  // Add returns the existing counter when these labels were seen before, so repeated calls raise
  // the same series.
  requests_
      .Add({{"method", method_label},
            {"endpoint", endpoint},
            {"status", std::to_string(exchange.status)}})
      .Increment();
  // No duration means nothing to observe. Otherwise it becomes seconds, the unit of the buckets: 3
  // ms is observed as 0.003.
  if (exchange.duration) {
    latency_.Add({{"endpoint", endpoint}}, kLatencyBuckets)
        .Observe(std::chrono::duration<double>(*exchange.duration).count());
  }
  // A note refused for want of room; the rate limits count their own refusals.
  if (exchange.status == 507) record_refusal("storage_full");
}

void Metrics::record_purge(std::string_view outcome) {
  purges_.Add({{"outcome", std::string(outcome)}}).Increment();
}

void Metrics::record_refusal(std::string_view reason) {
  refusals_.Add({{"reason", std::string(reason)}}).Increment();
}

std::string Metrics::render(std::optional<std::int64_t> notes_stored) {
  if (notes_stored) notes_stored_.Set(static_cast<double>(*notes_stored));
  auto families = registry_->Collect();
  // Without a count the gauge would still show its last value, or 0. Only the collected copy loses
  // the family, so it returns with the next known count.
  if (!notes_stored) {
    std::erase_if(families,
                  [](const auto& family) { return family.name == "quorrel_notes_stored"; });
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace server
