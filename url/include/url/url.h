#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace url {

// An absolute URL, held as its serialisation; the parts are views into it and
// read as the web's URL API reads them.
class Url {
 public:
  // The whole serialised URL.
  std::string_view href() const { return href_; }
  // The scheme followed by ":".
  std::string_view protocol() const { return view(protocol_); }
  // The user name, percent-encoded; empty when absent.
  std::string_view username() const { return view(username_); }
  // The password, percent-encoded; empty when absent.
  std::string_view password() const { return view(password_); }
  // The host followed, when the URL has a port, by ":" and the port.
  std::string_view host() const;
  // The serialised host: an ASCII domain, IPv4, bracketed IPv6 or opaque host.
  std::string_view hostname() const { return view(hostname_); }
  // The port in decimal; empty when absent or the scheme's default.
  std::string_view port() const { return view(port_); }
  // The path as serialised: "/"-prefixed segments, or the opaque path.
  std::string_view pathname() const { return view(pathname_); }
  // "?" and the query; empty when the query is absent or empty.
  std::string_view search() const { return view(search_); }
  // "#" and the fragment; empty when the fragment is absent or empty.
  std::string_view hash() const { return view(hash_); }
  // The ASCII serialisation of the URL's origin: scheme, "://", host and a
  // non-default port for http, https, ws, wss and ftp; the origin of the URL
  // in the path for blob; "null" for everything else.
  std::string origin() const;

 private:
  // A part of `href_`, as offsets.
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // The text `span` marks.
  std::string_view view(Span span) const {
    return std::string_view(href_).substr(span.begin, span.end - span.begin);
  }

  // The parser's writer, which fills in the serialisation and the spans.
  friend class UrlBuilder;
  std::string href_;
  Span protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

// Parses `input` as an absolute URL with no base. The error message is one of
// "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character"
// and "invalid international domain name". Bytes that are not UTF-8 are
// percent-encoded as they are, and make a domain invalid.
Result<Url> parse(std::string_view input);

// A service's base URL without its trailing "/" characters, ready for a path
// to be appended: "https://host/" and "https://host" name the same service.
std::string_view without_trailing_slashes(std::string_view base);

}  // namespace url
