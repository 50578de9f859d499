#include "http/error_answer.h"

#include <atomic>

namespace server {

namespace {

Response plain_error_answer(int status, std::string_view /*code*/, std::string message) {
  Response answer;
  answer.status = status;
  answer.body = std::move(message);
  answer.content_type = "text/plain; charset=utf-8";
  return answer;
}

std::atomic<ErrorAnswer> error_answer_maker{&plain_error_answer};

}  // namespace

void set_error_answer(ErrorAnswer make) {
  error_answer_maker.store(make != nullptr ? make : &plain_error_answer);
}

Response error_answer(int status, std::string_view code, std::string message) {
  return error_answer_maker.load()(status, code, std::move(message));
}

}  // namespace server
