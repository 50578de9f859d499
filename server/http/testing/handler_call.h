#pragma once

// Unit tests of handlers: call one as the HTTP layer would and wait for its
// answer, from whichever thread it comes, with room in the memory budget
// granted or refused as the test says.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace server::handler_calls {

// What a test grants when a handler reserves room for its answer.
using Room = std::function<bool(std::size_t bytes)>;

// Calls `handler` with `request` and gives its answer, once it comes;
// nothing, and a test failure, when none comes within a generous deadline.
// A handler that drops the request unanswered gets the HTTP layer's 500.
std::optional<Response> answer_of(const Handler& handler, const Request& request,
                                  const Room& room = {});

// A request as the HTTP layer hands it over, with a body the handler may
// take: the body is kept here, so it outlives the call.
struct OwnedRequest {
  std::string method;
  std::string path;
  std::string body = {};
  std::string client_address = {};

  Request view() { return {method, path, body, client_address, {}, &body}; }
};

// The answer to `request`, or a 0-status answer when none came.
Response answer_to(const Handler& handler, OwnedRequest request, const Room& room = {});

}  // namespace server::handler_calls
