/*
 * Builds error answers with an ApiError body; the one for exceptions is given error_response to
 * word it, so both share a format.
 */
#include "api/error_response.h"

#include "http/error_answer.h"
#include "models/models.h"

namespace server {

Response error_response(int status, std::string_view code, std::string message) {
  Response response;
  response.status = status;
  response.body = models::write(models::ApiError{std::move(message), std::string(code)});
  return response;
}

Response unexpected_exception_response() {
  return unexpected_exception_answer(&error_response);
}

}  // namespace server
