#include "support/loopback_service.h"

#include <httplib.h>
#include <signal.h>
#include <strings.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The server library files the peer's addresses among the headers; they were never sent.
bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

ScriptedAnswer json_answer(int status, std::string body) {
  return {
      .status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

ScriptedAnswer api_error(int status, std::string message, std::string code) {
  return json_answer(
      status, app::models::write(app::models::ApiError{std::move(message), std::move(code)}));
}

ScriptedAnswer unreadable_request(const Error& why) {
  return api_error(400, "Invalid request body: " + why.message, "INVALID_REQUEST");
}

// All times of stored notes count from here; the service has no clock.
constexpr std::int64_t kCreatedAt = 1700000000;

}  // namespace

class ServiceState {
 public:
  explicit ServiceState(ServiceOptions options) : tls_(std::move(options.tls)) {
    // Writing to a peer that went away must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    if (tls_) {
      server_ = std::make_unique<httplib::SSLServer>(tls_->server_certificate.c_str(),
                                                     tls_->server_key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("loopback service: bad TLS setup");
    // Headers and body go out in separate writes; without this each answer
    // with a body waits for the peer's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    };
    // Every method and every path, line breaks in decoded paths included.
    const std::string any_path = R"([\s\S]*)";
    server_->Get(any_path, handler);
    server_->Post(any_path, handler);
    server_->Put(any_path, handler);
    server_->Patch(any_path, handler);
    server_->Delete(any_path, handler);
    server_->Options(any_path, handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("loopback service: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Stopping works only once the accept loop runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~ServiceState() {
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  const std::optional<TestCa>& tls() const { return tls_; }

  void queue(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(answer));
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void put_note(const std::string& id, StoredNote note) {
    std::lock_guard lock(mutex_);
    notes_[id] = std::move(note);
  }

  std::optional<StoredNote> note(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = notes_.find(id);
    if (found == notes_.end()) return std::nullopt;
    return found->second;
  }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    ScriptedAnswer answer;
    {
      std::lock_guard lock(mutex_);
      record(request);
      if (queued_.empty()) {
        answer = store_answer(request);
      } else {
        answer = std::move(queued_.front());
        queued_.pop_front();
      }
    }
    write(answer, response);
  }

  void record(const httplib::Request& request) {
    RecordedRequest& recorded = requests_.emplace_back();
    recorded.method = request.method;
    recorded.target = request.target;
    recorded.body = request.body;
    for (const auto& [name, value] : request.headers) {
      if (!is_pseudo_header(name)) recorded.headers.emplace_back(name, value);
    }
  }

  static void write(const ScriptedAnswer& answer, httplib::Response& response) {
    response.status = answer.status;
    if (answer.cut_after) {
      const std::string cut_body = answer.body.substr(0, *answer.cut_after);
      response.set_content_provider(
          answer.body.size(), "",
          [cut_body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < cut_body.size()) {
              sink.write(cut_body.data() + offset, cut_body.size() - offset);
            }
            return false;  // drops the connection
          });
      response.headers.erase("Content-Type");
    } else {
      response.body = answer.body;
    }
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  }

  // The answer of the note service's five endpoints.
  ScriptedAnswer store_answer(const httplib::Request& request) {
    constexpr std::string_view note_prefix = "/api/v1/notes/";
    const std::string_view path = request.path;
    if (path == "/api/v1/notes" && request.method == "POST") return create(request.body);
    if (path.starts_with(note_prefix) && path.size() > note_prefix.size() &&
        path.find('/', note_prefix.size()) == std::string_view::npos) {
      const std::string id(path.substr(note_prefix.size()));
      if (request.method == "GET") return fetch(id);
      if (request.method == "DELETE") return remove(id, request.body);
    }
    if (path == "/api/v1/reports" && request.method == "POST") return report(request.body);
    if (path == "/api/v1/contact" && request.method == "POST") return contact(request.body);
    return api_error(404, "Not found", "NOT_FOUND");
  }

  ScriptedAnswer create(std::string_view body) {
    auto request = app::models::read<app::models::CreateNoteRequest>(body);
    if (!request) return unreadable_request(request.error());
    const std::string number = std::to_string(next_note_number_++);
    const std::string id = "note-" + number;
    StoredNote stored{.note = std::move(*request), .deletion_token = "token-" + number};
    notes_[id] = stored;
    return json_answer(
        201, app::models::write(app::models::CreateNoteResponse{id, stored.deletion_token}));
  }

  ScriptedAnswer fetch(const std::string& id) {
    const auto found = notes_.find(id);
    if (found == notes_.end()) return api_error(404, "Note not found", "NOT_FOUND");
    StoredNote& stored = found->second;
    const auto& note = stored.note;
    const bool limited = note.max_views && *note.max_views > 0;
    if (limited && stored.view_count >= *note.max_views) {
      return api_error(410, "Note has expired or reached view limit", "GONE");
    }
    ++stored.view_count;
    app::models::NoteResponse answer{
        .id = id,
        .encrypted_content = note.encrypted_content,
        .salt = note.salt,
        .nonce = note.nonce,
        .content_type = note.content_type,
        .created_at = kCreatedAt,
        .expires_at = std::nullopt,
        .view_count = stored.view_count,
        .max_views = note.max_views,
        .image_token = "image-" + id,
        .image_token_expires = kCreatedAt + 3600,
        .deletable = true,
    };
    if (note.expires_in_days)
      answer.expires_at = kCreatedAt + std::int64_t{*note.expires_in_days} * 86400;
    return json_answer(200, app::models::write(answer));
  }

  ScriptedAnswer remove(const std::string& id, std::string_view body) {
    auto request = app::models::read<app::models::DeleteNoteRequest>(body);
    if (!request) return unreadable_request(request.error());
    const auto found = notes_.find(id);
    if (found == notes_.end()) return api_error(404, "Note not found", "NOT_FOUND");
    if (found->second.deletion_token != request->deletion_token) {
      return api_error(401, "Invalid deletion token", "UNAUTHORIZED");
    }
    notes_.erase(found);
    return {.status = 204};
  }

  ScriptedAnswer report(std::string_view body) {
    auto request = app::models::read<app::models::AbuseReportRequest>(body);
    if (!request) return unreadable_request(request.error());
    const std::string id = "report-" + std::to_string(next_report_number_++);
    return json_answer(201,
                       app::models::write(app::models::AbuseReportResponse{id, "Report received"}));
  }

  ScriptedAnswer contact(std::string_view body) {
    auto request = app::models::read<app::models::ContactRequest>(body);
    if (!request) return unreadable_request(request.error());
    return json_answer(200, app::models::write(app::models::ContactResponse{"Message received"}));
  }

  std::optional<TestCa> tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> queued_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, StoredNote> notes_;
  int next_note_number_ = 1;
  int next_report_number_ = 1;
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

LoopbackService::LoopbackService(ServiceOptions options)
    : state_(std::make_unique<ServiceState>(std::move(options))) {}

LoopbackService::~LoopbackService() = default;

std::string LoopbackService::base_url() const {
  return std::string(state_->tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

int LoopbackService::port() const {
  return state_->port();
}

const std::optional<TestCa>& LoopbackService::tls() const {
  return state_->tls();
}

void LoopbackService::queue(ScriptedAnswer answer) {
  state_->queue(std::move(answer));
}

void LoopbackService::queue_json(int status, std::string body) {
  queue(json_answer(status, std::move(body)));
}

std::vector<RecordedRequest> LoopbackService::requests() const {
  return state_->requests();
}

void LoopbackService::put_note(const std::string& id, StoredNote note) {
  state_->put_note(id, std::move(note));
}

std::optional<StoredNote> LoopbackService::note(const std::string& id) const {
  return state_->note(id);
}

}  // namespace test_support
