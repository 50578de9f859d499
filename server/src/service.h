#pragma once

// The five endpoints as plain functions from a request to an answer, so they
// are tested without sockets. The HTTP layer only reads bodies, enforces the
// size limit and writes answers.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "note_store.h"
#include "tokens.h"

namespace server {

// A request as the HTTP layer hands it over: the method, the decoded path
// without its query, and the whole body.
struct Request {
  std::string_view method;
  std::string_view path;
  std::string_view body;
};

// An answer. `body` is JSON for the API, or empty for 204.
struct Response {
  int status = 200;
  std::string body;
  std::string allow;  // the Allow header of a 405 answer
  std::string content_type = "application/json";
  // Further headers; one named Cache-Control replaces the default "no-store".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string log_detail;  // why a 500 happened, for the operator's log only; never sent
};

// What the HTTP layer calls for every request it has read in full.
using Handler = std::function<Response(const Request&)>;

// An answer carrying an ApiError body.
Response error_response(int status, std::string_view code, std::string message);

// The note service: routes a request and answers it from the store.
class Service {
 public:
  // The store, clock and random source are borrowed and must outlive the service.
  Service(NoteStore& store, const Clock& clock, RandomSource& random)
      : store_(store), clock_(clock), random_(random) {}

  // Answers one request. Never throws; every failure is an ApiError answer.
  Response handle(const Request& request);

 private:
  Response create_note(std::string_view body);
  Response get_note(std::string_view id);
  Response delete_note(std::string_view id, std::string_view body);
  Response create_report(std::string_view body);
  Response send_contact(std::string_view body);

  NoteStore& store_;
  const Clock& clock_;
  RandomSource& random_;
};

}  // namespace server
