#pragma once

// Who a request came from when it passed through a reverse proxy: the
// proxies the operator trusts, and the client address and request ID read
// from what they forwarded. Pure functions, no sockets.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// An IPv4 or IPv6 network. IPv4 is kept in its IPv6-mapped form
// (::ffff:a.b.c.d, prefix + 96) so one comparison serves both.
struct AddressRange {
  std::array<std::uint8_t, 16> network{};
  int prefix_bits = 128;
  bool operator==(const AddressRange&) const = default;
};

// "192.0.2.0/24", "2001:db8::/32" or a single address ("192.0.2.7",
// "::1"). Strict: no leading zeros, no bits set past the prefix, no zone.
std::optional<AddressRange> parse_address_range(std::string_view text);

// Whether `address` (text, as parse_address_range reads it) lies in any of `ranges`.
bool in_ranges(std::string_view address, const std::vector<AddressRange>& ranges);

// The client's address for a request from `peer`. Only when the peer is a
// trusted proxy are the forwarding headers read: X-Forwarded-For's rightmost
// address that is not itself trusted, else the Forwarded header's `for=`
// parameters read the same way. A malformed or hidden hop ends the walk at
// the last address known good.
std::string resolve_client_address(std::string_view peer, const std::vector<AddressRange>& trusted,
                                   const std::vector<std::string>& x_forwarded_for,
                                   const std::vector<std::string>& forwarded);

// Whether a forwarded X-Request-Id may be used as it is: 1 to 64 letters,
// digits and "-_.:", nothing a log line or a header could be forged with.
bool is_well_formed_request_id(std::string_view id);

}  // namespace server
