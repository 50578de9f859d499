#pragma once

// The API's error answers: an ApiError body, as every layer of the service
// words an error, and as the composition has the HTTP layer word its own.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace server {

// An answer carrying an ApiError body.
Response error_response(int status, std::string_view code, std::string message);

// The answer when making an answer threw: 500, with "unexpected exception"
// for the operator's log.
Response unexpected_exception_response();

}  // namespace server
