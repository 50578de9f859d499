/*
 * Turns what libmicrohttpd hands over for a request into plain values: the path, the peer's
 * address as text, the headers and a request ID. The address and ID made here are a default, which
 * identify_client replaces with what the headers say when the peer lies in a trusted range. It
 * matches the peer by its text.
 */
#include "request_head.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <random>

#include "core/ascii.h"
#include "core/percent_decoding.h"

namespace server {

// The query is cut off before decoding, so an encoded question mark stays in the path: /a%3Fb?c
// gives /a?b.
std::string decode_path(std::string_view target) {
  return percent::decode(target.substr(0, target.find('?')));
}

std::string address_text(const sockaddr* address) {
  // Stays empty for an address family other than the two below.
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

// Spends 64 random bits four at a time, lowest first, on 16 hex digits. Each thread seeds its own
// generator, so no lock is needed.
std::string make_request_id() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t bits = generator();
  std::string id(16, '0');
  for (char& digit : id) {
    digit = ascii::kLowerHex[bits & 15];
    bits >>= 4;
  }
  return id;
}

namespace {

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Headers*>(cls)->emplace_back(key != nullptr ? key : "",
                                           value != nullptr ? value : "");
  // MHD_NO would end the walk before the remaining headers.
  return MHD_YES;
}

}  // namespace

Headers headers_of(MHD_Connection* connection) {
  Headers headers;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &headers);
  return headers;
}

void identify_client(const std::vector<AddressRange>& trusted_proxies, const std::string& peer,
                     const RequestHead& head, std::string& client_address,
                     std::string& request_id) {
  if (trusted_proxies.empty() || !in_ranges(peer, trusted_proxies)) return;
  std::vector<std::string> forwarded_for;
  std::vector<std::string> forwarded;
  std::vector<std::string_view> request_ids;
  for (const auto& [name, value] : head.headers) {
    if (ascii::equals_ignoring_case(name, "X-Forwarded-For")) {
      forwarded_for.emplace_back(value);
    } else if (ascii::equals_ignoring_case(name, "Forwarded")) {
      forwarded.emplace_back(value);
    } else if (ascii::equals_ignoring_case(name, "X-Request-Id")) {
      request_ids.push_back(value);
    }
  }
  client_address = resolve_client_address(peer, trusted_proxies, forwarded_for, forwarded);
  // With several IDs, or a malformed one, the caller's own ID stays.
  if (request_ids.size() == 1 && is_well_formed_request_id(request_ids.front())) {
    request_id = request_ids.front();
  }
}

}  // namespace server
