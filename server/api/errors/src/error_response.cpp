#include "api/error_response.h"

#include "models/models.h"

namespace server {

Response error_response(int status, std::string_view code, std::string message) {
  Response response;
  response.status = status;
  response.body = models::write(models::ApiError{std::move(message), std::string(code)});
  return response;
}

Response unexpected_exception_response() {
  Response answer = error_response(500, "INTERNAL_ERROR", "Internal server error");
  answer.log_detail = "unexpected exception";
  return answer;
}

}  // namespace server
