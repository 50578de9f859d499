/*
 * Works out which address a request came from, and checks ranges and request ids given as text.
 * Addresses of both families are parsed into one 16-byte form, so a range is compared bit by bit
 * without regard to family. resolve_client_address starts from the connection's peer and reads
 * forwarding headers only when that peer lies in a trusted range, walking the hops from the
 * nearest proxy back towards the client. The hop lists are views into the header strings, so those
 * must outlive the walk; the result is a copy.
 */
#include "http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "core/ascii.h"

namespace server {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// An address as 16 bytes, IPv4 mapped into IPv6; inet_pton refuses leading
// zeros in IPv4 octets and zone suffixes.
std::optional<std::pair<Bytes, bool>> parse_address(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating null, so a text of that length is already too long.
  // The copy below is there because inet_pton needs a null-terminated string.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  Bytes bytes{};
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) {
    bytes[10] = bytes[11] = 0xff;
    std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
    return std::pair{bytes, true};
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return std::pair{bytes, false};
  return std::nullopt;
}

bool matches(const Bytes& address, const AddressRange& range) {
  const int whole = range.prefix_bits / 8;
  if (!std::equal(address.begin(), address.begin() + whole, range.network.begin())) return false;
  const int rest = range.prefix_bits % 8;
  // Also keeps a full 128-bit prefix from reading address[16], past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == range.network[whole];
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    // On the last part `end` is npos and substr clamps the length to what is left. Empty parts are
    // kept, so an empty text gives one empty part.
    parts.push_back(trimmed(text.substr(start, end - start)));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The address in a Forwarded `for=` value: 192.0.2.1, "192.0.2.1:80",
// "[2001:db8::1]" or "[2001:db8::1]:80"; empty for "unknown", obfuscated
// names and anything malformed.
std::string_view forwarded_node(std::string_view value) {
  // The size check keeps a lone quote from being taken as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return {};
    return value.substr(1, close - 1);
  }
  // Without a colon the whole text comes back, so a name such as `unknown` is returned as it is
  // and ends the walk when parse_address refuses it.
  return value.substr(0, value.find(':'));
}

// The hops a header list names, nearest the client first.
std::vector<std::string_view> x_forwarded_hops(const std::vector<std::string>& values) {
  std::vector<std::string_view> hops;
  for (const std::string& value : values) {
    for (std::string_view hop : split(value, ',')) hops.push_back(hop);
  }
  return hops;
}

std::vector<std::string_view> forwarded_hops(const std::vector<std::string>& values) {
  std::vector<std::string_view> hops;
  for (const std::string& value : values) {
    for (std::string_view element : split(value, ',')) {
      std::string_view node;  // an element without for= names no hop we can use
      for (std::string_view pair : split(element, ';')) {
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        if (ascii::equals_ignoring_case(pair.substr(0, equals), "for")) {
          node = forwarded_node(pair.substr(equals + 1));
        }
      }
      // Pushed even when empty: the walk must stop at an element that names no address, not skip
      // over it to a hop further left.
      hops.push_back(node);
    }
  }
  return hops;
}

}  // namespace

std::optional<AddressRange> parse_address_range(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  const auto& [bytes, v4] = *address;
  const int width = v4 ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0')) {
      return std::nullopt;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (error != std::errc() || end != digits.data() + digits.size() || bits > width) {
      return std::nullopt;
    }
  }
  AddressRange range{bytes, bits + (v4 ? 96 : 0)};
  // Bits past the prefix are a typo more often than a wish for the network.
  Bytes masked{};
  for (int i = 0; i < range.prefix_bits; ++i) {
    masked[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if ((bytes[i] & ~masked[i]) != 0) return std::nullopt;
  }
  return range;
}

bool in_ranges(std::string_view address, const std::vector<AddressRange>& ranges) {
  const auto parsed = parse_address(address);
  return parsed && std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& range) {
           return matches(parsed->first, range);
         });
}

std::string resolve_client_address(std::string_view peer, const std::vector<AddressRange>& trusted,
                                   const std::vector<std::string>& x_forwarded_for,
                                   const std::vector<std::string>& forwarded) {
  if (!in_ranges(peer, trusted)) return std::string(peer);
  // The two headers are never mixed: once any X-Forwarded-For value is present, Forwarded is not
  // read, even if no hop in the first one parses.
  const auto hops =
      !x_forwarded_for.empty() ? x_forwarded_hops(x_forwarded_for) : forwarded_hops(forwarded);
  std::string_view client = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (!parse_address(*hop)) break;
    // Set before the trust check, so the first untrusted hop becomes the answer. If every hop is
    // trusted, the leftmost one is left here; if a hop is malformed, the one to its right stands,
    // or the peer.
    client = *hop;
    if (!in_ranges(*hop, trusted)) break;
  }
  return std::string(client);
}

// What passes has no spaces, line breaks or non-ASCII bytes, so it cannot end a header line early.
bool is_well_formed_request_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
  });
}

}  // namespace server
