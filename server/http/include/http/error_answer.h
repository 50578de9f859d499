#pragma once

// How the HTTP layer words the error answers it makes itself (refusals of a
// request's framing or size, 503 while busy, 500 when a handler threw or
// dropped its request). What an error body says is the API's to decide: the
// composition hands the HTTP layer a wording in its settings; by default the
// body is the message alone, as plain text.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace server {

// Makes an error answer from its status, a code for programs and a message
// for people.
using ErrorAnswer = Response (*)(int status, std::string_view code, std::string message);

// The message alone, as plain text.
Response plain_error_answer(int status, std::string_view code, std::string message);

// The 500 for a request whose handler threw, or dropped it unanswered; the
// log detail says which, for the operator.
Response unexpected_exception_answer(ErrorAnswer words);
Response dropped_request_answer(ErrorAnswer words);

}  // namespace server
