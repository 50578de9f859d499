// The URL parser on arbitrary bytes. Every failure must carry one of the
// parser's messages. Every parsed URL must serialise to printable ASCII, with
// spaces only in an opaque path, whose parts sit where the web's URL API puts them, must parse back
// to itself (idempotence), and must not depend on white space the parser strips.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "url/url.h"

namespace {

constexpr std::array<std::string_view, 7> kMessages = {
    "relative URL without a base",
    "empty host",
    "invalid port number",
    "invalid IPv4 address",
    "invalid IPv6 address",
    "invalid domain character",
    "invalid international domain name",
};

// The default port of a special scheme other than file, or nothing.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

bool is_special(std::string_view scheme) {
  return !default_port(scheme).empty() || scheme == "file";
}

// The origin by the plain recursive rule: a blob URL has the origin of the
// URL its path parses as; other special schemes but file have a tuple origin.
// Nothing past 64 nested blob: URLs, where reparsing each takes too long.
std::optional<std::string> reference_origin(const url::Url& url, int depth = 0) {
  const std::string_view protocol = url.protocol();
  const std::string_view scheme = protocol.substr(0, protocol.size() - 1);
  if (scheme == "blob") {
    if (depth == 64) return std::nullopt;
    const auto inner = url::parse(url.pathname());
    return inner ? reference_origin(*inner, depth + 1) : "null";
  }
  if (default_port(scheme).empty()) return "null";
  return std::string(protocol) + "//" + std::string(url.host());
}

// A summary of everything the URL API exposes, for comparisons.
std::string parts(const url::Url& url) {
  std::string out;
  for (const std::string_view part :
       {url.href(), url.protocol(), url.username(), url.password(), url.host(), url.hostname(),
        url.port(), url.pathname(), url.search(), url.hash()}) {
    out += part;
    out += '\n';
  }
  return out + url.origin();
}

// The outcome of a parse as one text: the parts, or the failure.
std::string outcome(const Result<url::Url>& url) {
  return url ? parts(*url) : "failure: " + url.error().message;
}

void check_parsed(const url::Url& url) {
  const std::string_view href = url.href();
  fuzz::require(std::all_of(href.begin(), href.end(), [](char c) { return c >= 0x20 && c < 0x7F; }),
                "href is printable ASCII", href);

  const std::string_view protocol = url.protocol();
  fuzz::require(href.starts_with(protocol) && protocol.ends_with(':') && protocol.size() >= 2,
                "href starts with the scheme and \":\"", href);
  const std::string_view scheme = protocol.substr(0, protocol.size() - 1);
  fuzz::require(std::all_of(scheme.begin(), scheme.end(),
                            [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                                     c == '-' || c == '.';
                            }),
                "the scheme is lower case", href);

  // The first "#" starts the fragment and the first "?" before it the query:
  // neither can occur earlier in a serialised URL.
  const std::size_t hash_at = href.find('#');
  const std::string_view hash = url.hash();
  if (!hash.empty()) {
    fuzz::require(hash_at != std::string_view::npos && href.substr(hash_at) == hash,
                  "hash is everything from the first \"#\"", href);
  } else {
    fuzz::require(hash_at == std::string_view::npos || hash_at + 1 == href.size(),
                  "an empty hash leaves at most a final \"#\"", href);
  }
  const std::string_view before_hash = href.substr(0, hash_at);
  const std::size_t query_at = before_hash.find('?');
  const std::string_view search = url.search();
  if (!search.empty()) {
    fuzz::require(query_at != std::string_view::npos && before_hash.substr(query_at) == search,
                  "search is everything from the first \"?\" up to the fragment", href);
  } else {
    fuzz::require(query_at == std::string_view::npos || query_at + 1 == before_hash.size(),
                  "an empty search leaves at most a final \"?\"", href);
  }
  const std::string_view pathname = url.pathname();
  const std::string_view before_query = before_hash.substr(0, query_at);
  fuzz::require(before_query.ends_with(pathname), "the path comes right before the query", href);
  // Only an opaque path (one right after the scheme, without "/") keeps spaces.
  const bool opaque_path = !href.substr(protocol.size()).starts_with('/');
  const auto spaces = std::count(href.begin(), href.end(), ' ');
  fuzz::require(
      spaces == 0 || (opaque_path && spaces == std::count(pathname.begin(), pathname.end(), ' ')),
      "spaces stay only in an opaque path", href);

  const std::string_view port = url.port();
  if (!port.empty()) {
    fuzz::require(port.size() <= 5 && std::all_of(port.begin(), port.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; }),
                  "the port is a decimal number", href);
    fuzz::require(std::stoul(std::string(port)) <= 65535 && port != default_port(scheme) &&
                      (port.size() == 1 || port[0] != '0'),
                  "the port is canonical and not the scheme's default", href);
  }
  const std::string expected_host =
      std::string(url.hostname()) + (port.empty() ? "" : ":" + std::string(port));
  fuzz::require(url.host() == expected_host, "host is hostname and port", href);
  if (is_special(scheme)) {
    fuzz::require(pathname.starts_with('/'), "a special URL has a path starting with \"/\"", href);
    fuzz::require(scheme == "file" || !url.hostname().empty(), "a special URL has a host", href);
  }
  if (const auto origin = reference_origin(url)) {
    fuzz::require(url.origin() == *origin, "origin follows the scheme's rule", href);
  }

  const auto again = url::parse(href);
  fuzz::require(again.has_value(), "href parses", href);
  fuzz::require(parts(*again) == parts(url), "href parses to the same URL", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto url = url::parse(input);
  if (url) {
    check_parsed(*url);
  } else {
    fuzz::require(
        std::find(kMessages.begin(), kMessages.end(), url.error().message) != kMessages.end() &&
            url.error().causes.empty(),
        "a failure has one of the parser's messages", url.error().message);
  }

  // Leading and trailing controls and spaces are trimmed, and tabs and
  // newlines removed anywhere, before parsing.
  std::string padded = " \x01" + input + "\x1f ";
  padded.insert(padded.size() / 2, "\t\n\r");
  fuzz::require(outcome(url::parse(padded)) == outcome(url),
                "stripped white space does not change the outcome", input);
  return 0;
}
