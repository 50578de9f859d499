#include "api/service.h"

#include <atomic>
#include <future>
#include <memory>

#include "api/error_response.h"
#include "api/routes.h"
#include "api/validation.h"
#include "core/waiting.h"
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

// The answer for an operation that failed: called again when it would have
// waited, 507 when storage is full, 503 while the database is out of reach,
// else 500; the error's text goes to the operator's log only.
Response failure_answer(const Error& error) {
  if (error.kind == ErrorKind::would_wait) {
    Response again;
    again.call_again = true;
    return again;
  }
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

Response Service::handle(const Request& request) {
  const std::string_view method = request.method;
  const std::string_view path = request.path;
  // Where waiting is forbidden (core/waiting.h), a request that would wait
  // is called again before any of it is begun and its body is read: a view
  // finds out for itself, and a create goes ahead only when the store
  // inserts without waiting and the answer may come later.
  if (!waiting::allowed() && method != "GET" && method != "HEAD" &&
      !(method == "POST" && path == routes::kNotes && request.answer_later != nullptr &&
        store_.inserts_without_waiting())) {
    return failure_answer(make_error("the request would wait here", ErrorKind::would_wait));
  }
  // Every API route changes state or counts a view, so HEAD is refused on
  // them all (405, with Allow) rather than answered as GET.
  if (path == routes::kNotes) {
    return method == "POST" ? create_note(request) : method_not_allowed("POST");
  }
  if (path.starts_with(routes::kNotePrefix)) {
    const auto id = path.substr(routes::kNotePrefix.size());
    if (method == "GET") return get_note(id, request);
    if (method == "DELETE") return delete_note(id, request);
    return method_not_allowed("GET, DELETE");
  }
  if (path == routes::kReports) {
    return method == "POST" ? create_report(request) : method_not_allowed("POST");
  }
  if (path == routes::kContact) {
    return method == "POST" ? send_contact(request) : method_not_allowed("POST");
  }
  return error_response(404, "NOT_FOUND", "No such endpoint");
}

Response Service::failed(const Error& error) {
  if (error.kind == ErrorKind::storage_full && limits_.storage) {
    limits_.storage->note_disk(true, StorageGauge::Clock::now());
  }
  return failure_answer(error);
}

Response Service::create_note(const Request& incoming) {
  // Asked before the body is read: whatever it holds, such a client is told
  // only that it may not create here.
  if (!may_create(limits_, incoming.client_address)) {
    return error_response(403, "CREATE_FORBIDDEN",
                          "This service takes new notes only from its own network");
  }
  auto request = read_request<models::CreateNoteRequest>(incoming);
  if (!request) return std::move(request.error());
  if (const auto most = limits_.max_expiry_days;
      most && (!request->expires_in_days ||
               *request->expires_in_days > static_cast<std::uint32_t>(*most))) {
    return error_response(400, "VALIDATION_ERROR",
                          "This service keeps notes at most " + std::to_string(*most) +
                              (*most == 1 ? " day" : " days"));
  }
  if (const auto most = limits_.max_views;
      most && (!request->max_views || *request->max_views > *most)) {
    return error_response(400, "VALIDATION_ERROR",
                          "This service keeps notes for at most " + std::to_string(*most) +
                              (*most == 1 ? " view" : " views"));
  }
  const auto size = static_cast<std::int64_t>(request->encrypted_content.size() +
                                              request->salt.size() + request->nonce.size());
  // Held from here until the insert ends, so that notes arriving together
  // are checked against each other as well as against what is stored.
  std::optional<StorageGauge::Reservation> room;
  if (limits_.storage) {
    room = limits_.storage->reserve(size);
    if (!room) return storage_full();
  }

  NoteRecord note;
  note.encrypted_content = std::move(request->encrypted_content);
  note.salt = std::move(request->salt);
  note.nonce = std::move(request->nonce);
  note.content_type = request->content_type;
  note.created_at = clock_.now();
  if (request->expires_in_days) {
    note.expires_at = note.created_at + kSecondsPerDay * *request->expires_in_days;
  }
  note.max_views = request->max_views;

  auto creation = std::make_shared<Creation>();
  creation->note = std::move(note);
  creation->token = random_token(random_, kDeletionTokenBytes);
  creation->token_hash = hash_token(creation->token);
  if (room) creation->room = std::move(*room);
  if (incoming.answer_later != nullptr) {
    creation->answer = *incoming.answer_later;
    // Made first: once the insert is under way nothing here may fail.
    Response later;
    later.later = true;
    insert_created(std::move(creation));
    return later;
  }
  // The store may answer on another thread: wait for it here.
  std::promise<Response> answered;
  auto answer = answered.get_future();
  creation->answer = [&answered](Response response) { answered.set_value(std::move(response)); };
  insert_created(std::move(creation));
  return answer.get();
}

void Service::insert_created(std::shared_ptr<Creation> creation) {
  creation->note.id = random_token(random_, kIdBytes);
  store_.insert_note_then(
      creation->note, creation->token_hash, [this, creation](Result<bool> inserted) {
        // On the store's thread, perhaps: an answer must come whatever happens.
        // A note not stored gives its room back before its answer goes out,
        // not once the store lets go of this callback.
        const auto answer_unstored = [&creation](Response response) {
          creation->room = {};
          creation->answer(std::move(response));
        };
        try {
          if (!inserted) return answer_unstored(failed(inserted.error()));
          if (*inserted) {
            if (limits_.storage) {
              limits_.storage->note_disk(false, StorageGauge::Clock::now());
            }
            creation->room.stored();
            return creation->answer(json_response(201, models::write(models::CreateNoteResponse{
                                                           creation->note.id, creation->token})));
          }
          if (++creation->attempts < kIdAttempts) return insert_created(creation);
          answer_unstored(failure_answer(make_error(
              "no free note ID after " + std::to_string(kIdAttempts) + " random draws")));
        } catch (...) {
          answer_unstored(unexpected_exception_response());
        }
      });
}

Response Service::get_note(std::string_view id, const Request& request) {
  if (!looks_like_id(id)) return note_not_found();
  // A view may be as large as its note: the store asks for room for its
  // answer in the HTTP layer's memory budget once it knows the note's size,
  // before the view is counted, and never waits for it there (it may hold
  // its writer, or the note's row). Refused where it may wait, the view
  // waits a while for that room and is made once more; refused elsewhere
  // it is called again where it may wait, and refused then it is answered
  // 503. A refused view is not counted.
  auto wanted = std::make_shared<std::atomic<std::size_t>>(0);  // by a refused view
  NoteStore::ViewGate gate;
  if (request.reserve_answer != nullptr) {
    gate = [reserve = request.reserve_answer, wanted](std::size_t text_bytes) {
      const std::size_t bytes = text_bytes + kViewBeyondText;
      const waiting::Forbidden here;
      if ((*reserve)(bytes)) return true;
      wanted->store(bytes);
      return false;
    };
  }
  const auto answer_view = [this, wanted,
                            again = request.called_again](Result<ViewOutcome> outcome) {
    if (wanted->load() == 0) return view_answer(std::move(outcome));
    if (again) return busy_answer();
    return failure_answer(make_error("no room for a view yet", ErrorKind::would_wait));
  };
  if (request.answer_later == nullptr) {
    auto outcome = store_.view_note(id, clock_.now(), gate);
    if (const std::size_t bytes = wanted->load();
        bytes != 0 && waiting::allowed() && (*request.reserve_answer)(bytes)) {
      wanted->store(0);
      outcome = store_.view_note(id, clock_.now(), gate);
    }
    return answer_view(std::move(outcome));
  }
  Response later;
  later.later = true;
  store_.view_note_then(id, clock_.now(), std::move(gate),
                        [answer_view, answer = *request.answer_later](Result<ViewOutcome> outcome) {
                          // On the store's thread, perhaps: an answer must come.
                          try {
                            answer(answer_view(std::move(outcome)));
                          } catch (...) {
                            answer(unexpected_exception_response());
                          }
                        });
  return later;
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

Response Service::delete_note(std::string_view id, const Request& incoming) {
  auto request = read_request<models::DeleteNoteRequest>(incoming);
  if (!request) return std::move(request.error());
  if (!looks_like_id(id)) return note_not_found();

  auto outcome = store_.delete_note(id, hash_token(request->deletion_token), clock_.now());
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
}

Response Service::create_report(const Request& incoming) {
  auto request = read_request<models::AbuseReportRequest>(incoming);
  if (!request) return std::move(request.error());

  ReportRecord report{
      .id = random_token(random_, kIdBytes),
      .note_ids = std::move(request->note_ids),
      .reason = std::move(request->reason),
      .description = std::move(request->description),
      .reporter_email = std::move(request->reporter_email),
      .created_at = clock_.now(),
  };
  if (auto stored = store_.insert_report(report); !stored) return failed(stored.error());
  return json_response(201, models::write(models::AbuseReportResponse{
                                report.id, "Thank you. The report will be reviewed."}));
}

Response Service::send_contact(const Request& incoming) {
  auto request = read_request<models::ContactRequest>(incoming);
  if (!request) return std::move(request.error());

  ContactRecord contact{
      .id = random_token(random_, kIdBytes),
      .name = std::move(request->name),
      .email = std::move(request->email),
      .subject = std::move(request->subject),
      .message = std::move(request->message),
      .created_at = clock_.now(),
  };
  if (auto stored = store_.insert_contact(contact); !stored) return failed(stored.error());
  return json_response(
      200, models::write(models::ContactResponse{"Thank you. Your message has been received."}));
}

}  // namespace server
