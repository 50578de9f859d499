#pragma once

// The service's own web page: the create form at "/", the viewer at
// "/view/<id>" (the path of every share link) and their assets, all embedded
// in the binary. The page seals and opens notes in the browser, so the
// service still sees only sealed bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "http/handler.h"

namespace server {

// What the pages tell the browser about the service.
struct PageSettings {
  // The largest request body the service accepts: the create form refuses a
  // larger note before sealing it.
  std::size_t max_body = 0;
  // The most views a note may allow, and the longest it may live, in days:
  // the form offers only these. None: any the form has.
  std::optional<std::int32_t> max_views = std::nullopt;
  std::optional<std::int32_t> max_expiry_days = std::nullopt;
  // Whether a client at an address may create notes: the form says so before
  // sealing when it may not. Unset: everyone may.
  std::function<bool(std::string_view client_address)> may_create = {};
};

// Answers a request for a page or an asset; nothing for any other path, which
// belongs to the API.
std::optional<Response> answer_page_request(const Request& request, const PageSettings& settings);

// A handler that answers the page's routes and hands every other request to `api`.
Handler with_web_pages(Handler api, PageSettings settings);

}  // namespace server
