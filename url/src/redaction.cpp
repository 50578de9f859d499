#include "url/redaction.h"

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
