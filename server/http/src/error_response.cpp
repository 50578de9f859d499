#include "app/models.h"
#include "http/handler.h"

namespace server {

Response error_response(int status, std::string_view code, std::string message) {
  Response response;
  response.status = status;
  response.body = app::models::write(app::models::ApiError{std::move(message), std::string(code)});
  return response;
}

}  // namespace server
