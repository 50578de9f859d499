#pragma once

// The five endpoints as a handler over the serving side of a note store,
// tested without sockets. The HTTP layer only reads bodies, enforces the
// size limit and writes answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/clock.h"
#include "api/tokens.h"
#include "http/client_address.h"
#include "http/handler.h"
#include "store/note_store.h"
#include "store/storage_gauge.h"

namespace server {

// What the service refuses on its operator's behalf.
struct ServiceLimits {
  // Notes living longer (or forever) are refused; none: any offered expiry.
  std::optional<std::int32_t> max_expiry_days = std::nullopt;
  // Notes allowing more views (or any number) are refused; none: any offered limit.
  std::optional<std::int32_t> max_views = std::nullopt;
  // Only clients from these networks may create notes; empty: everyone.
  std::vector<AddressRange> create_from = {};
  // Tracks the room left; notes past a cap or on a full disk answer 507.
  // Borrowed; none: full disks are still answered 507, but not remembered.
  StorageGauge* storage = nullptr;
};

// Whether a client at `client_address` may create notes under `limits`.
bool may_create(const ServiceLimits& limits, std::string_view client_address);

// The note service: routes a request and answers it from the store. It
// never waits: what needs the database goes to the store, and the store's
// completion answers.
class Service {
 public:
  // The store, clock and random source are borrowed and must outlive the service.
  Service(ServingStore& store, const Clock& clock, RandomSource& random, ServiceLimits limits = {})
      : store_(store), clock_(clock), random_(random), limits_(limits) {}

  // Answers one request through `responder`, at once or from the store's
  // completion. Never throws; every failure is an ApiError answer.
  void handle(const Request& request, Responder responder);

 private:
  void route(const Request& request, const Responder& responder);
  void create_note(const Request& incoming, const Responder& responder);
  void view_note(std::string_view id, const Responder& responder);
  // The answer to a view that found `outcome`.
  Response view_answer(Result<ViewOutcome> outcome);
  void delete_note(std::string_view id, const Request& incoming, const Responder& responder);
  void create_report(const Request& incoming, const Responder& responder);
  void send_contact(const Request& incoming, const Responder& responder);
  // The answer to a store failure; remembers a full disk.
  Response failed(const Error& error);

  // A note on its way into the store, with what its answer needs.
  struct Creation {
    std::shared_ptr<NoteRecord> note;
    std::string token;
    TokenHash token_hash;
    StorageGauge::Reservation room;  // given back unless the note is stored
    int attempts = 0;                // IDs drawn and found taken
    Responder responder;
  };
  // Draws an ID for the note and stores it, drawing again while the ID is
  // taken; answers from the store's completion.
  void insert_created(std::shared_ptr<Creation> creation);

  ServingStore& store_;
  const Clock& clock_;
  RandomSource& random_;
  ServiceLimits limits_;
};

}  // namespace server
