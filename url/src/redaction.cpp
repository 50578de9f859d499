#include "url/redaction.h"

#include <algorithm>

std::string redact_password(std::string_view url) {
  const std::size_t scheme_end = url.find(':');
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_start = url.find_first_not_of("/\\", scheme_end + 1);
  if (authority_start == std::string_view::npos) return std::string(url);
  const std::string_view authority =
      url.substr(authority_start, url.find_first_of("/\\?#", authority_start) - authority_start);
  // The last "@" ends the user-info: "@" inside a password reaches the parser encoded or not.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
  std::string redacted(url.substr(0, authority_start + colon + 1));
  redacted += "***";
  redacted += url.substr(authority_start + at);
  return redacted;
}

std::string redact_passwords(std::string_view url) {
  const std::string shown = redact_password(url);
  const std::size_t query = shown.find('?');
  if (query == std::string::npos) return shown;
  const std::size_t query_end = std::min(shown.find('#', query), shown.size());
  constexpr std::string_view kKey = "password=";
  std::string redacted = shown.substr(0, query + 1);
  for (std::size_t start = query + 1; start <= query_end;) {
    const std::size_t end = std::min(shown.find('&', start), query_end);
    const std::string_view parameter = std::string_view(shown).substr(start, end - start);
    if (parameter.starts_with(kKey)) {
      redacted += kKey;
      redacted += "***";
    } else {
      redacted += parameter;
    }
    if (end == query_end) break;
    redacted += '&';
    start = end + 1;
  }
  redacted += std::string_view(shown).substr(query_end);
  return redacted;
}
