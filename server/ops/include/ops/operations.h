#pragma once

// The operator's endpoints beside the API, as handlers composed around the
// service's, so they work whatever HTTP layer serves them:
//   GET /healthz  200 "ok" when the database answers and has room, else 503
//                 saying why ("database unavailable", "storage full")
//   GET /metrics  the counters of metrics.h in Prometheus' text format
// Both answer at once from what a StoreWatch last saw, so neither waits on
// the database.

#include "http/handler.h"
#include "ops/metrics.h"
#include "ops/store_watch.h"

namespace server {

// Answers /healthz and /metrics (unless `serve_metrics` is false: it is
// served on a listener of its own) from `watch` and `metrics` and passes
// every other request to `next`. Both are borrowed and must outlive the
// handler.
Handler with_operations(Handler next, const StoreWatch& watch, Metrics& metrics,
                        bool serve_metrics = true);

}  // namespace server
