/*
 * Puts the health check and the optional metrics page in front of another handler, which gets the
 * remaining paths unchanged. The watch and the metrics are captured by reference, so both must
 * outlive the returned handler.
 */
#include "ops/operations.h"

#include "api/error_response.h"

namespace server {

namespace {

// Plain text, so no client could take the answer for an API record.
Response text_response(int status, std::string body, std::string content_type = "text/plain") {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

Response health(const StoreWatch& watch) {
  // The problem's own text becomes the 503 body, such as "storage full", so a probe shows the
  // cause.
  const auto problem = watch.problem(StoreWatch::Clock::now());
  if (!problem) return text_response(200, "ok\n");
  return text_response(503, std::string(*problem) + "\n");
}

Response metrics_page(const StoreWatch& watch, Metrics& metrics) {
  return text_response(200, metrics.render(watch.notes_stored()),
                       "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

Handler with_operations(Handler next, const StoreWatch& watch, Metrics& metrics,
                        bool serve_metrics) {
  return [next = std::move(next), &watch, &metrics, serve_metrics](const Request& request,
                                                                   Responder responder) {
    const bool is_health = request.path == "/healthz";
    // With serve_metrics false, /metrics goes to `next` like any path this wrapper does not know.
    if (!is_health && (request.path != "/metrics" || !serve_metrics)) {
      return next(request, std::move(responder));
    }
    // HEAD as GET: both only read, and the HTTP server sends HEAD's headers alone.
    if (request.method != "GET" && request.method != "HEAD") {
      // The method is checked only for paths answered here; `next` decides for its own.
      Response refused = error_response(405, "METHOD_NOT_ALLOWED", "Method not allowed");
      refused.allow = "GET, HEAD";
      return responder(std::move(refused));
    }
    responder(is_health ? health(watch) : metrics_page(watch, metrics));
  };
}

}  // namespace server
