#include "support/loopback_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <strings.h>

#include <chrono>
#include <deque>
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

// What a request gets when the test queued no answer for it. The test fails
// even when it expects the client to fail, and the failure names the request.
ScriptedAnswer unscripted(const httplib::Request& request) {
  std::string what = "no answer was scripted for " + request.method + " " + request.target;
  ADD_FAILURE() << "loopback service: " << what;
  return {.status = 500, .body = std::move(what), .headers = {{"Content-Type", "text/plain"}}};
}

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_->is_running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        server_->stop();
        thread_.join();
        throw std::runtime_error("loopback service: the accept loop did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    ScriptedAnswer answer;
    {
      std::lock_guard lock(mutex_);
      record(request);
      if (queued_.empty()) {
        answer = unscripted(request);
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

  std::optional<TestCa> tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> queued_;
  std::vector<RecordedRequest> requests_;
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

}  // namespace test_support
