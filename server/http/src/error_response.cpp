/*
 * Builds error answers whose body is a serialized ApiError, and joins or measures the bytes of an
 * answer held in `body` and `body_pieces`.
 */
#include "http/handler.h"
#include "models/models.h"

namespace server {

Response error_response(int status, std::string_view code, std::string message) {
  Response response;
  response.status = status;
  // ApiError takes the message first and the code second, the reverse of this function's
  // parameters.
  response.body = models::write(models::ApiError{std::move(message), std::string(code)});
  return response;
}

Response unexpected_exception_response() {
  Response answer = error_response(500, "INTERNAL_ERROR", "Internal server error");
  // The cause goes into the log detail, not into the body.
  answer.log_detail = "unexpected exception";
  return answer;
}

std::string whole_body(const Response& answer) {
  std::string whole = answer.body;
  for (const BodyPiece& piece : answer.body_pieces) whole += *piece;
  return whole;
}

std::size_t body_size(const Response& answer) {
  std::size_t size = answer.body.size();
  for (const BodyPiece& piece : answer.body_pieces) size += piece->size();
  return size;
}

}  // namespace server
