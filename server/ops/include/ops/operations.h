#pragma once

// The operator's endpoints beside the API, as handlers composed around the
// service's, so they work whatever HTTP layer serves them:
//   GET /healthz  200 when the database answers, 503 when it does not
//   GET /metrics  the counters of metrics.h in Prometheus' text format

#include "http/handler.h"
#include "ops/metrics.h"
#include "store/note_store.h"

namespace server {

// Answers /healthz and /metrics (unless `serve_metrics` is false: it is
// served on a listener of its own) from `store` and `metrics` and passes
// every other request to `next`. Both are borrowed and must outlive the
// handler.
Handler with_operations(Handler next, NoteStore& store, Metrics& metrics,
                        bool serve_metrics = true);

}  // namespace server
