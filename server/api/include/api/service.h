#pragma once

// The five endpoints as plain functions from a request to an answer, so they
// are tested without sockets. The HTTP layer only reads bodies, enforces the
// size limit and writes answers.

#include <string>
#include <string_view>

#include "api/clock.h"
#include "api/tokens.h"
#include "http/handler.h"
#include "store/note_store.h"

namespace server {

// The note service: routes a request and answers it from the store.
class Service {
 public:
  // The store, clock and random source are borrowed and must outlive the service.
  Service(NoteStore& store, const Clock& clock, RandomSource& random)
      : store_(store), clock_(clock), random_(random) {}

  // Answers one request. Never throws; every failure is an ApiError answer.
  Response handle(const Request& request);

 private:
  Response create_note(const Request& incoming);
  Response get_note(std::string_view id);
  Response delete_note(std::string_view id, const Request& incoming);
  Response create_report(const Request& incoming);
  Response send_contact(const Request& incoming);

  NoteStore& store_;
  const Clock& clock_;
  RandomSource& random_;
};

}  // namespace server
