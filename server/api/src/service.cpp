#include "api/service.h"

#include <atomic>
#include <memory>

#include "api/error_response.h"
#include "api/routes.h"
#include "api/validation.h"
#include "http/screening.h"
#include "store/store_errors.h"

namespace server {

namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
// A fresh 128-bit ID colliding is not expected in the life of the universe;
// a few attempts keep a broken random source from looping forever.
constexpr int kIdAttempts = 3;
// The most a view's answer takes besides the note's text: the JSON around
// it, with a salt, a nonce and a few numbers.
constexpr std::size_t kViewBeyondText = 4 * 1024;

Response json_response(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// 204: the body is empty, so it carries no content type.
Response no_content() {
  Response response;
  response.status = 204;
  return response;
}

Response method_not_allowed(std::string allow) {
  Response response = error_response(405, "METHOD_NOT_ALLOWED", "Method not allowed");
  response.allow = std::move(allow);
  return response;
}

Response note_not_found() {
  return error_response(404, "NOTE_NOT_FOUND", "Note not found");
}

Response note_gone() {
  return error_response(410, "NOTE_GONE", "Note has expired or reached view limit");
}

Response storage_full() {
  return error_response(507, "STORAGE_FULL", "The service has no room for more notes now");
}

// The answer for an operation that failed: 507 when storage is full, 503
// while the database is out of reach, else 500; the error's text goes to
// the operator's log only.
Response failure_answer(const Error& error) {
  // A database out of reach is a passing state: say so, and when to retry.
  Response response = error.kind == ErrorKind::storage_full ? storage_full()
                      : is_unavailable(error)
                          ? error_response(503, "SERVICE_UNAVAILABLE", "Service unavailable")
                          : error_response(500, "INTERNAL_ERROR", "Internal server error");
  if (response.status == 503) response.headers.emplace_back("Retry-After", "5");
  response.log_detail = error.message;
  for (const auto& cause : error.causes) response.log_detail += ": " + cause;
  return response;
}

// A store's completion that answers with what `make` makes of the outcome.
// It runs on the store's thread, perhaps, where an answer must come
// whatever happens: an exception answers 500.
template <class T, class Make>
Done<T> answering(Responder responder, Make make) {
  return [responder = std::move(responder), make = std::move(make)](Result<T> outcome) {
    try {
      responder(make(std::move(outcome)));
    } catch (...) {
      responder(unexpected_exception_response());
    }
  };
}

// Reads the request's body as record T and checks it, or gives the 400
// answer saying why not. A body the request owns is taken over, so that a
// large note's text is not copied out of it.
template <class T>
std::expected<T, Response> read_request(const Request& request) {
  auto record = request.owned_body != nullptr
                    ? models::read_owned<T>(std::move(*request.owned_body))
                    : models::read<T>(request.body);
  if (!record) {
    return std::unexpected(error_response(400, "INVALID_REQUEST",
                                          "Request body does not read: " + record.error().message));
  }
  if (auto checked = check(*record); !checked) {
    return std::unexpected(
        error_response(400, "VALIDATION_ERROR", std::move(checked.error().message)));
  }
  return std::move(*record);
}

}  // namespace

bool may_create(const ServiceLimits& limits, std::string_view client_address) {
  return limits.create_from.empty() || in_ranges(client_address, limits.create_from);
}

void Service::handle(const Request& request, Responder responder) {
  try {
    route(request, responder);
  } catch (...) {
    responder(unexpected_exception_response());
  }
}

void Service::route(const Request& request, const Responder& responder) {
  const std::string_view method = request.method;
  const std::string_view path = request.path;
  // Every API route changes state or counts a view, so HEAD is refused on
  // them all (405, with Allow) rather than answered as GET.
  if (path == routes::kNotes) {
    if (method != "POST") return responder(method_not_allowed("POST"));
    return create_note(request, responder);
  }
  if (path.starts_with(routes::kNotePrefix)) {
    const auto id = path.substr(routes::kNotePrefix.size());
    if (method == "GET") return view_note(id, responder);
    if (method == "DELETE") return delete_note(id, request, responder);
    return responder(method_not_allowed("GET, DELETE"));
  }
  if (path == routes::kReports) {
    if (method != "POST") return responder(method_not_allowed("POST"));
    return create_report(request, responder);
  }
  if (path == routes::kContact) {
    if (method != "POST") return responder(method_not_allowed("POST"));
    return send_contact(request, responder);
  }
  responder(error_response(404, "NOT_FOUND", "No such endpoint"));
}

Response Service::failed(const Error& error) {
  if (error.kind == ErrorKind::storage_full && limits_.storage) {
    limits_.storage->note_disk(true, StorageGauge::Clock::now());
  }
  return failure_answer(error);
}

void Service::create_note(const Request& incoming, const Responder& responder) {
  // Asked before the body is read: whatever it holds, such a client is told
  // only that it may not create here.
  if (!may_create(limits_, incoming.client_address)) {
    return responder(error_response(403, "CREATE_FORBIDDEN",
                                    "This service takes new notes only from its own network"));
  }
  auto request = read_request<models::CreateNoteRequest>(incoming);
  if (!request) return responder(std::move(request.error()));
  if (const auto most = limits_.max_expiry_days;
      most && (!request->expires_in_days ||
               *request->expires_in_days > static_cast<std::uint32_t>(*most))) {
    return responder(error_response(400, "VALIDATION_ERROR",
                                    "This service keeps notes at most " + std::to_string(*most) +
                                        (*most == 1 ? " day" : " days")));
  }
  if (const auto most = limits_.max_views;
      most && (!request->max_views || *request->max_views > *most)) {
    return responder(error_response(400, "VALIDATION_ERROR",
                                    "This service keeps notes for at most " +
                                        std::to_string(*most) + (*most == 1 ? " view" : " views")));
  }
  const auto size = static_cast<std::int64_t>(request->encrypted_content.size() +
                                              request->salt.size() + request->nonce.size());
  // Held from here until the insert ends, so that notes arriving together
  // are checked against each other as well as against what is stored.
  std::optional<StorageGauge::Reservation> room;
  if (limits_.storage) {
    room = limits_.storage->reserve(size);
    if (!room) return responder(storage_full());
  }

  auto note = std::make_shared<NoteRecord>();
  note->encrypted_content = std::move(request->encrypted_content);
  note->salt = std::move(request->salt);
  note->nonce = std::move(request->nonce);
  note->content_type = request->content_type;
  note->created_at = clock_.now();
  if (request->expires_in_days) {
    note->expires_at = note->created_at + kSecondsPerDay * *request->expires_in_days;
  }
  note->max_views = request->max_views;

  std::string token = random_token(random_, kDeletionTokenBytes);
  TokenHash token_hash = hash_token(token);
  insert_created(std::make_shared<Creation>(Creation{
      .note = std::move(note),
      .token = std::move(token),
      .token_hash = token_hash,
      .room = room ? std::move(*room) : StorageGauge::Reservation(),
      .attempts = 0,
      .responder = responder,
  }));
}

void Service::insert_created(std::shared_ptr<Creation> creation) {
  // The store shares the note, and is done with it by the time it tells
  // whether the ID was free: a taken one is drawn again on the same note.
  creation->note->id = random_token(random_, kIdBytes);
  store_.insert_note(creation->note, creation->token_hash, [this, creation](Result<bool> inserted) {
    // On the store's thread, perhaps: an answer must come whatever happens.
    // A note not stored gives its room back before its answer goes out,
    // not once the store lets go of this completion.
    const Responder& responder = creation->responder;
    const auto answer_unstored = [&](Response response) {
      creation->room = {};
      responder(std::move(response));
    };
    try {
      if (!inserted) return answer_unstored(failed(inserted.error()));
      if (*inserted) {
        if (limits_.storage) {
          limits_.storage->note_disk(false, StorageGauge::Clock::now());
        }
        creation->room.stored();
        return responder(json_response(
            201, models::write(models::CreateNoteResponse{creation->note->id, creation->token})));
      }
      if (++creation->attempts < kIdAttempts) return insert_created(creation);
      answer_unstored(failure_answer(
          make_error("no free note ID after " + std::to_string(kIdAttempts) + " random draws")));
    } catch (...) {
      answer_unstored(unexpected_exception_response());
    }
  });
}

void Service::view_note(std::string_view id, const Responder& responder) {
  if (!looks_like_id(id)) return responder(note_not_found());
  // A view may be as large as its note: the store asks for room for its
  // answer in the HTTP layer's memory budget once it knows the note's size,
  // before the view is counted. Refused, the view is answered 503 with
  // nothing counted, to be tried again in a moment.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  ServingStore::ViewGate gate = [responder, refused](std::size_t text_bytes) {
    if (responder.reserve(text_bytes + kViewBeyondText)) return true;
    refused->store(true);
    return false;
  };
  store_.view_note(std::string(id), clock_.now(), std::move(gate),
                   answering<ViewOutcome>(responder, [this, refused](Result<ViewOutcome> outcome) {
                     if (refused->load()) return busy_answer(&error_response);
                     return view_answer(std::move(outcome));
                   }));
}
Response Service::view_answer(Result<ViewOutcome> outcome) {
  if (!outcome && outcome.error().kind == ErrorKind::storage_full) {
    // A limited note cannot be shown without counting the view; the count
    // waits for room, and so does the view.
    Response response = error_response(503, "SERVICE_UNAVAILABLE", "Service unavailable");
    response.headers.emplace_back("Retry-After", "30");
    response.log_detail = outcome.error().message;
    failed(outcome.error());
    return response;
  }
  if (!outcome) return failure_answer(outcome.error());
  switch (outcome->status) {
    case ViewOutcome::Status::missing:
      return note_not_found();
    case ViewOutcome::Status::gone:
      return note_gone();
    case ViewOutcome::Status::shown:
      break;
  }
  NoteRecord& note = outcome->note;
  // The sealed text, by far the largest part, goes out as it came from the
  // store: the JSON around it is written with an empty text and split there.
  // Its Base64 alphabet needs no escaping, as creation checked.
  // A large note's text comes shared by the views of it in flight, and goes
  // out as the one copy they share.
  auto text = outcome->shared_text
                  ? std::move(outcome->shared_text)
                  : std::make_shared<const std::string>(std::move(note.encrypted_content));
  // This service renders no note images: the image fields are present because
  // the record requires them, and hold an empty token that never expires.
  std::string json = models::write(models::NoteResponse{
      .id = std::move(note.id),
      .encrypted_content = "",
      .salt = std::move(note.salt),
      .nonce = std::move(note.nonce),
      .content_type = note.content_type,
      .created_at = note.created_at,
      .expires_at = note.expires_at,
      .view_count = note.view_count,
      .max_views = note.max_views,
      .image_token = "",
      .image_token_expires = 0,
      .deletable = true,
  });
  // The ID before it is Base64url, so the first match is the field itself.
  constexpr std::string_view kTextField = R"("encrypted_content":")";
  const std::size_t split = json.find(kTextField) + kTextField.size();
  Response response = json_response(200, json.substr(0, split));
  response.body_pieces = {std::move(text), std::make_shared<const std::string>(json.substr(split))};
  return response;
}

void Service::delete_note(std::string_view id, const Request& incoming,
                          const Responder& responder) {
  auto request = read_request<models::DeleteNoteRequest>(incoming);
  if (!request) return responder(std::move(request.error()));
  if (!looks_like_id(id)) return responder(note_not_found());

  store_.delete_note(std::string(id), hash_token(request->deletion_token), clock_.now(),
                     answering<DeleteOutcome>(responder, [this](Result<DeleteOutcome> outcome) {
                       if (!outcome) return failed(outcome.error());
                       switch (*outcome) {
                         case DeleteOutcome::deleted:
                           return no_content();
                         case DeleteOutcome::wrong_token:
                           return error_response(401, "INVALID_TOKEN", "Invalid deletion token");
                         case DeleteOutcome::gone:
                           return note_gone();
                         case DeleteOutcome::missing:
                           break;
                       }
                       return note_not_found();
                     }));
}

void Service::create_report(const Request& incoming, const Responder& responder) {
  auto request = read_request<models::AbuseReportRequest>(incoming);
  if (!request) return responder(std::move(request.error()));

  ReportRecord report{
      .id = random_token(random_, kIdBytes),
      .note_ids = std::move(request->note_ids),
      .reason = std::move(request->reason),
      .description = std::move(request->description),
      .reporter_email = std::move(request->reporter_email),
      .created_at = clock_.now(),
  };
  std::string id = report.id;
  store_.insert_report(std::move(report),
                       answering<void>(responder, [this, id = std::move(id)](Result<void> stored) {
                         if (!stored) return failed(stored.error());
                         return json_response(201,
                                              models::write(models::AbuseReportResponse{
                                                  id, "Thank you. The report will be reviewed."}));
                       }));
}

void Service::send_contact(const Request& incoming, const Responder& responder) {
  auto request = read_request<models::ContactRequest>(incoming);
  if (!request) return responder(std::move(request.error()));

  ContactRecord contact{
      .id = random_token(random_, kIdBytes),
      .name = std::move(request->name),
      .email = std::move(request->email),
      .subject = std::move(request->subject),
      .message = std::move(request->message),
      .created_at = clock_.now(),
  };
  store_.insert_contact(std::move(contact), answering<void>(responder, [this](Result<void> stored) {
                          if (!stored) return failed(stored.error());
                          return json_response(200, models::write(models::ContactResponse{
                                                        "Thank you. Your message has been "
                                                        "received."}));
                        }));
}

}  // namespace server
