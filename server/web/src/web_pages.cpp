#include "web/web_pages.h"

#include "api/error_response.h"

#include <string>
#include <string_view>
#include <utility>

#include "web_assets.h"

namespace server {

namespace {

// No inline script or style, nothing from another origin, no framing. The
// page's own fetches go to the service's API on the same origin.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Asset URLs change with their content (see web_assets::kVersion), so a
// browser may keep them for good.
constexpr std::string_view kAssetCacheControl = "public, max-age=31536000, immutable";

const web_assets::File* find_file(std::string_view name) {
  for (const auto& file : web_assets::files()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// A page with the service's settings, for the client asking, filled in
// where it names them. Pages are never cached, so each client gets its own.
std::string page_body(std::string_view page, const PageSettings& settings,
                      std::string_view client_address) {
  const auto number = [](const std::optional<std::int32_t>& value) {
    return value ? std::to_string(*value) : std::string();
  };
  const bool may_create = !settings.may_create || settings.may_create(client_address);
  const std::pair<std::string_view, std::string> fields[] = {
      {"@MAX_BODY@", std::to_string(settings.max_body)},
      {"@MAX_VIEWS@", number(settings.max_views)},
      {"@MAX_EXPIRY_DAYS@", number(settings.max_expiry_days)},
      {"@MAY_CREATE@", may_create ? "yes" : "no"},
  };
  std::string body(page);
  for (const auto& [placeholder, value] : fields) {
    if (const auto at = body.find(placeholder); at != std::string::npos) {
      body.replace(at, placeholder.size(), value);
    }
  }
  return body;
}

Response serve(const web_assets::File& file, std::string body, std::string_view cache_control) {
  Response response;
  response.body = std::move(body);
  response.content_type = std::string(file.media_type);
  response.headers = {
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", std::string(cache_control)},
  };
  return response;
}

// The embedded file a GET of `path` is answered with, or nothing.
const web_assets::File* file_for_path(std::string_view path) {
  if (path == "/") return find_file("index.html");
  constexpr std::string_view view_prefix = "/view/";
  if (path.starts_with(view_prefix)) {
    const std::string_view id = path.substr(view_prefix.size());
    // The ID is one path segment; the viewer reads it from the address itself.
    if (id.empty() || id.find('/') != std::string_view::npos) return nullptr;
    return find_file("view.html");
  }
  const std::string assets_prefix = "/assets/" + std::string(web_assets::kVersion) + "/";
  if (path.starts_with(assets_prefix)) {
    const std::string_view name = path.substr(assets_prefix.size());
    // Pages are not assets: they carry the version and must not be cached.
    if (name.ends_with(".html")) return nullptr;
    return find_file(name);
  }
  return nullptr;
}

}  // namespace

std::optional<Response> answer_page_request(const Request& request, const PageSettings& settings) {
  const web_assets::File* file = file_for_path(request.path);
  if (file == nullptr) return std::nullopt;
  if (request.method != "GET" && request.method != "HEAD") {
    Response response = error_response(405, "METHOD_NOT_ALLOWED", "Method not allowed");
    response.allow = "GET, HEAD";
    return response;
  }
  if (file->name.ends_with(".html")) {
    return serve(*file, page_body(file->bytes, settings, request.client_address), "no-store");
  }
  return serve(*file, std::string(file->bytes), kAssetCacheControl);
}

Handler with_web_pages(Handler api, PageSettings settings) {
  return [api = std::move(api), settings](const Request& request, Responder responder) {
    if (auto page = answer_page_request(request, settings)) return responder(std::move(*page));
    api(request, std::move(responder));
  };
}

}  // namespace server
