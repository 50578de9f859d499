#pragma once

#include <string_view>

namespace url {

// Why a string is not an absolute URL. Each kind has one fixed message.
enum class Failure {
  relative_url_without_base,
  empty_host,
  invalid_port,
  invalid_ipv4,
  invalid_ipv6,
  invalid_domain_character,
  invalid_domain_name,
};

// The message the user reads for `failure`.
constexpr std::string_view failure_message(Failure failure) {
  switch (failure) {
    case Failure::relative_url_without_base:
      return "relative URL without a base";
    case Failure::empty_host:
      return "empty host";
    case Failure::invalid_port:
      return "invalid port number";
    case Failure::invalid_ipv4:
      return "invalid IPv4 address";
    case Failure::invalid_ipv6:
      return "invalid IPv6 address";
    case Failure::invalid_domain_character:
      return "invalid domain character";
    case Failure::invalid_domain_name:
      return "invalid international domain name";
  }
  return "invalid URL";
}

}  // namespace url
