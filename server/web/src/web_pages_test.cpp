/*
 * Runs requests straight through answer_page_request and with_web_pages, with no socket, and
 * compares the answers with the embedded files themselves. Paths are built from the current asset
 * version, so edits to the assets do not require edits here. The index page is the exception to a
 * plain byte comparison: its expected body is rebuilt by filled_index from the same placeholders
 * the service fills in. One test reads the embedded pages and scripts instead of requesting them,
 * to check that their references lead to embedded files.
 */
#include "web/web_pages.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "handler_call.h"
#include "web_assets.h"

namespace server {
namespace {

// Held as a std::string so that it can be joined into paths with +.
const std::string kVersion(web_assets::kVersion);
// Only the body limit is set. The other limits stay unset and are filled in as empty text, and
// without a may_create function everyone may create.
const PageSettings kSettings{.max_body = 12345};

// Compares names exactly, case included, and gives an empty string for a missing header, which
// then fails against the expected value.
std::string header(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

const web_assets::File* embedded(std::string_view name) {
  for (const auto& file : web_assets::files()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// Which paths the page answers, with what, and which it leaves to the API.
TEST(WebPages, RoutesPagesAndVersionedAssets) {
  struct Case {
    std::string method;
    std::string path;
    std::string file;  // empty: left to the API
    std::string media_type;
  };
  const std::string assets = "/assets/" + kVersion + "/";
  // The rows left to the API mark the edges of the routes: an empty ID, an ID of two segments, and
  // a page asked for by file name or as an asset. The "../" row shows that paths are not
  // normalised: the rest is looked up as a literal name and matches nothing. The path is matched
  // before the method, so the POST row gives no answer rather than a 405.
  const Case cases[] = {
      {"GET", "/", "index.html", "text/html; charset=utf-8"},
      {"HEAD", "/", "index.html", "text/html; charset=utf-8"},
      {"GET", "/view/kKEMCNNn6hOu2_Ie1uLjJQ", "view.html", "text/html; charset=utf-8"},
      {"GET", assets + "style.css", "style.css", "text/css; charset=utf-8"},
      {"GET", assets + "app/view.js", "app/view.js", "text/javascript; charset=utf-8"},
      {"GET", assets + "app/licenses.txt", "app/licenses.txt", "text/plain; charset=utf-8"},
      {"GET", "/view/", "", ""},
      {"GET", "/view/abc/def", "", ""},
      {"GET", "/index.html", "", ""},
      {"GET", assets + "view.html", "", ""},
      {"GET", assets + "../" + kVersion + "/style.css", "", ""},
      {"GET", "/assets/0000000000000000/style.css", "", ""},
      {"GET", assets + "app/missing.js", "", ""},
      {"GET", "/api/v1/notes/abc", "", ""},
      {"POST", "/api/v1/notes", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto answer = answer_page_request({c.method, c.path, ""}, kSettings);
    if (c.file.empty()) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->content_type, c.media_type);
    const auto* file = embedded(c.file);
    ASSERT_NE(file, nullptr);
    if (c.file != "index.html") {  // which carries the service's settings (below)
      // view.html goes through the same filling step as the index page, so this equality holds
      // only while it contains none of the placeholders.
      EXPECT_EQ(answer->body, file->bytes);
    }
  }
}

// The index page with each "@NAME@" of `values` filled in.
std::string filled_index(const std::vector<std::pair<std::string, std::string>>& values) {
  // Replaces the first occurrence only, as the service does. Unlike the service, which passes over
  // a missing placeholder silently, this reports it, so a page that loses one fails the test.
  std::string page(embedded("index.html")->bytes);
  for (const auto& [placeholder, value] : values) {
    const auto at = page.find(placeholder);
    EXPECT_NE(at, std::string::npos) << placeholder;
    // EXPECT_NE does not stop the function, and replace would throw if given npos as a position.
    if (at != std::string::npos) page.replace(at, placeholder.size(), value);
  }
  return page;
}

// The create form is told the service's limits, and whether the client
// asking may create; nothing else changes.
TEST(WebPages, CreatePageCarriesTheLimitsForTheClientAsking) {
  const PageSettings limited{
      .max_body = 12345,
      .max_views = 3,
      .max_expiry_days = 7,
      .may_create = [](std::string_view client) { return client == "10.0.0.1"; }};
  struct Case {
    const PageSettings* settings;
    std::string client;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // The first two rows differ only in the client, so the change from "yes" to "no" comes from
  // may_create being asked about the address. The third uses the refused address with no such
  // function and gets "yes", with empty text for the unset limits.
  const Case cases[] = {
      {&limited,
       "10.0.0.1",
       {{"@MAX_BODY@", "12345"},
        {"@MAX_VIEWS@", "3"},
        {"@MAX_EXPIRY_DAYS@", "7"},
        {"@MAY_CREATE@", "yes"}}},
      {&limited,
       "192.0.2.1",
       {{"@MAX_BODY@", "12345"},
        {"@MAX_VIEWS@", "3"},
        {"@MAX_EXPIRY_DAYS@", "7"},
        {"@MAY_CREATE@", "no"}}},
      {&kSettings,
       "192.0.2.1",
       {{"@MAX_BODY@", "12345"},
        {"@MAX_VIEWS@", ""},
        {"@MAX_EXPIRY_DAYS@", ""},
        {"@MAY_CREATE@", "yes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const auto answer = answer_page_request({"GET", "/", "", c.client}, *c.settings);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, filled_index(c.values));
  }
}

// Pages are never cached (they name the current assets); assets are cached
// for good, since their URL changes with their content. Every answer carries
// the page's security headers.
TEST(WebPages, SecurityAndCacheHeaders) {
  // The policy is written out again because the service's constant is private to its source file;
  // a change of policy has to be made in both places.
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
      "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  for (const auto& file : web_assets::files()) {
    SCOPED_TRACE(std::string(file.name));
    const bool page = file.name.ends_with(".html");
    // Each file is requested by the route that serves it: "style.css" becomes
    // "/assets/<version>/style.css", while the viewer page needs a one-segment ID, whatever its
    // text.
    const std::string path = file.name == "index.html" ? "/"
                             : page                    ? "/view/some-id"
                                    : "/assets/" + kVersion + "/" + std::string(file.name);
    const auto answer = answer_page_request({"GET", path, ""}, kSettings);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(header(*answer, "Content-Security-Policy"), policy);
    EXPECT_EQ(header(*answer, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(*answer, "Cache-Control"),
              page ? "no-store" : "public, max-age=31536000, immutable");
  }
}

TEST(WebPages, OtherMethodsAreNotAllowed) {
  for (const std::string method : {"POST", "DELETE", "PUT", "OPTIONS"}) {
    // One path for each kind of route. The 405 is an answer of the page's own, so these requests
    // do not go on to the API.
    for (const std::string& path :
         {std::string("/"), std::string("/view/abc"), "/assets/" + kVersion + "/style.css"}) {
      SCOPED_TRACE(method + " " + path);
      const auto answer = answer_page_request({method, path, ""}, kSettings);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 405);
      EXPECT_EQ(answer->allow, "GET, HEAD");
      EXPECT_NE(answer->body.find("METHOD_NOT_ALLOWED"), std::string::npos);
    }
  }
}

// Every asset a page links and every module a script imports is embedded, at
// the current version: a file missing from the bundle's list fails here.
TEST(WebPages, EveryReferencedAssetIsEmbedded) {
  // Group 1 is the version and group 2 the asset name, which may contain slashes:
  // "../assets/V/app/view.js" gives "V" and "app/view.js".
  const std::regex page_link(R"re((?:\.\./)?assets/([^/"]+)/([^"]+)")re");
  // Captures relative specifiers only. The space after "from" is optional, so minified imports
  // match too.
  const std::regex module_import(R"re(from\s*["'](\.{1,2}/[^"']+)["'])re");
  int links = 0;
  int imports = 0;
  for (const auto& file : web_assets::files()) {
    SCOPED_TRACE(std::string(file.name));
    // The regex iterators point into this string, so it must outlive them.
    const std::string text(file.bytes);
    if (file.name.ends_with(".html")) {
      EXPECT_EQ(text.find("@ASSET_VERSION@"), std::string::npos);
      for (std::sregex_iterator it(text.begin(), text.end(), page_link), end; it != end; ++it) {
        EXPECT_EQ((*it)[1].str(), kVersion);
        EXPECT_NE(embedded((*it)[2].str()), nullptr) << (*it)[2].str();
        ++links;
      }
    } else if (file.name.ends_with(".js")) {
      // Keeps the last slash: "app/view.js" gives "app/". Without a slash, npos + 1 wraps to 0 and
      // the folder is empty.
      std::string folder(file.name.substr(0, file.name.rfind('/') + 1));
      for (std::sregex_iterator it(text.begin(), text.end(), module_import), end; it != end; ++it) {
        std::string target = (*it)[1].str();
        std::string base = folder;
        if (target.starts_with("./")) target.erase(0, 2);
        // Each "../" removes one folder from the base: "app/" loses its slash, no other slash is
        // found, and the base becomes empty. From "app/x/" it would become "app/".
        while (target.starts_with("../")) {
          target.erase(0, 3);
          base.pop_back();
          base.erase(base.rfind('/') + 1);
        }
        EXPECT_NE(embedded(base + target), nullptr) << base + target;
        ++imports;
      }
    }
  }
  // These minimums keep the test from passing when a pattern matches nothing.
  EXPECT_GE(links, 4);    // a style sheet and a script for each page
  EXPECT_GE(imports, 4);  // the chunks the pages' scripts share
}

TEST(WebPages, OtherRequestsGoToTheApi) {
  int calls = 0;
  const Handler handler = with_web_pages(
      [&calls](const Request& request, Responder responder) {
        ++calls;
        Response response;
        response.status = 404;
        // Echoes the path, so the test can see that the request reached the API handler unchanged.
        response.log_detail = std::string(request.path);
        responder(std::move(response));
      },
      kSettings);
  const Response api = handler_calls::answer_to(handler, {"GET", "/api/v1/notes/abc"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(api.log_detail, "/api/v1/notes/abc");
  // The page's security and cache headers are not added to API answers.
  EXPECT_TRUE(api.headers.empty());
  const Response page = handler_calls::answer_to(handler, {"GET", "/view/abc"});
  // Still one call: the page was answered without the API handler.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(page.status, 200);
}

}  // namespace
}  // namespace server
