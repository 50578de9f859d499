#pragma once

// A stand-in for the outside world of a command, for in-process tests: a
// scripted transport that records every request, standard input as a string,
// standard output and error captured.

#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/context.h"

namespace commands::testing {

class FakeWorld {
 public:
  // Queues the answer to a coming request; requests beyond the queue get no answer.
  void answer(int status, std::string body) {
    answers_.push_back(http::Response{.status = status, .body = std::move(body)});
  }

  // The context a command runs in; valid while this world lives.
  Context context() {
    return Context{
        .make_transport =
            [this] {
              ++transports_made;
              return std::make_unique<Transport>(*this);
            },
        .read_stdin = [this]() -> Result<std::string> { return stdin_data; },
        .write_stdout = [this](std::string_view bytes) -> Result<void> {
          if (stdout_error) return fail(*stdout_error);
          out += bytes;
          return {};
        },
        .err = err,
        .stdout_open = stdout_open,
    };
  }

  // What the command saw and did.
  std::string stdin_data;
  bool stdout_open = true;
  std::optional<Error> stdout_error;  // every write to standard output fails with it
  // Called as each request goes out, before its answer: the command is then
  // waiting on the service.
  std::function<void()> while_waiting;
  int transports_made = 0;
  std::vector<http::Request> requests;
  std::string out;
  std::ostringstream err;

 private:
  class Transport final : public http::Transport {
   public:
    explicit Transport(FakeWorld& world) : world_(world) {}
    Result<http::Response> send(const http::Request& request) override {
      // A body made while it is sent is kept as the bytes it makes.
      http::Request seen = request;
      if (seen.json_stream) {
        std::string body(seen.json_stream->size, '\0');
        std::size_t at = 0;
        while (at < body.size()) {
          const std::size_t n = seen.json_stream->read(body.data() + at, body.size() - at);
          if (n == 0) break;
          at += n;
        }
        body.resize(at);
        seen.json_body = std::move(body);
        seen.json_stream.reset();
      }
      world_.requests.push_back(std::move(seen));
      if (world_.while_waiting) world_.while_waiting();
      if (world_.answers_.empty()) return fail("connection refused");
      http::Response response = std::move(world_.answers_.front());
      world_.answers_.pop_front();
      return response;
    }

   private:
    FakeWorld& world_;
  };

  std::deque<http::Response> answers_;
};

}  // namespace commands::testing
