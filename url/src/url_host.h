#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "url_failure.h"

namespace url {

// Parses the host text of an authority (brackets included for IPv6) into its
// serialised form: a lower-case ASCII domain, a dotted IPv4 address, a
// bracketed and compressed IPv6 address, or, when `is_opaque` (hosts of
// non-special schemes), the text itself with controls and non-ASCII bytes
// percent-encoded. `input` is not empty unless `is_opaque`.
std::expected<std::string, Failure> parse_host(std::string_view input, bool is_opaque);

}  // namespace url
