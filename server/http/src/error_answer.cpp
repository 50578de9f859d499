/*
 * Builds error answers, in plain text or in the words of the ErrorAnswer passed in, which decides
 * the body's format for both 500 answers.
 */
#include "http/error_answer.h"

namespace server {

Response plain_error_answer(int status, std::string_view /*code*/, std::string message) {
  Response answer;
  answer.status = status;
  answer.body = std::move(message);
  answer.content_type = "text/plain; charset=utf-8";
  return answer;
}

namespace {

Response internal_error(ErrorAnswer words, std::string log_detail) {
  Response answer = words(500, "INTERNAL_ERROR", "Internal server error");
  // Kept apart from the body, so the client reads only the general message.
  answer.log_detail = std::move(log_detail);
  return answer;
}

}  // namespace

Response unexpected_exception_answer(ErrorAnswer words) {
  return internal_error(words, "unexpected exception");
}

Response dropped_request_answer(ErrorAnswer words) {
  return internal_error(words, "the request was dropped unanswered");
}

}  // namespace server
