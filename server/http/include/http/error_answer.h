#pragma once

// How the HTTP layer words the error answers it makes itself (refusals of a
// request's framing or size, 503 while busy, 500 when the handler threw).
// What an error body says is the API's to decide: the composition names the
// function that makes one, before serving. Until it does, the body is the
// message alone, as plain text.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace server {

using ErrorAnswer = Response (*)(int status, std::string_view code, std::string message);

// Makes every later error answer of the HTTP layer with `make`.
void set_error_answer(ErrorAnswer make);

// An error answer, as the function set makes it.
Response error_answer(int status, std::string_view code, std::string message);

}  // namespace server
