#pragma once

// The service's own web page: the create form at "/", the viewer at
// "/view/<id>" (the path of every share link) and their assets, all embedded
// in the binary. The page seals and opens notes in the browser, so the
// service still sees only sealed bytes.

#include <optional>

#include "http/handler.h"

namespace server {

// Answers a request for a page or an asset; nothing for any other path, which
// belongs to the API.
std::optional<Response> answer_page_request(const Request& request);

// A handler that answers the page's routes and hands every other request to `api`.
Handler with_web_pages(Handler api);

}  // namespace server
