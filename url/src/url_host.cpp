#include "url_host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/ascii.h"
#include "core/percent_decoding.h"
#include "core/utf8.h"
#include "percent_encoding.h"

namespace url {

namespace {

using Ipv6 = std::array<std::uint16_t, 8>;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_forbidden_host_byte(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(char c) {
  const auto value = static_cast<unsigned char>(c);
  return is_forbidden_host_byte(c) || value < 0x20 || c == '%' || value == 0x7F;
}

// Calls `visit` with each part of `text` between "." separators.
template <class Visit>
void for_each_label(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    visit(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal after a leading "0", or
// hexadecimal after "0x". Values beyond 32 bits saturate; they are rejected
// later in any case.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const bool ok =
        radix == 16 ? ascii::is_hex_digit(c) : (c >= '0' && c < static_cast<char>('0' + radix));
    if (!ok) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(ascii::hex_value(c)),
                                    1ULL << 33);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, Failure> parse_ipv4(std::string_view input) {
  if (input.ends_with('.')) input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  bool ok = true;
  for_each_label(input, [&](std::string_view part) {
    if (!ok || count == numbers.size()) {
      ok = false;
      return;
    }
    const auto number = parse_ipv4_number(part);
    ok = number.has_value();
    if (ok) numbers[count++] = *number;
  });
  if (!ok) return std::unexpected(Failure::invalid_ipv4);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected(Failure::invalid_ipv4);
  }
  const std::uint64_t last = numbers[count - 1];
  if (last >= (1ULL << (8 * (5 - count)))) return std::unexpected(Failure::invalid_ipv4);
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// The eight pieces of an IPv6 address written between brackets: up to eight
// hex pieces, one "::" standing for a run of zero pieces, and an optional
// dotted IPv4 address in place of the last two pieces.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && ascii::is_hex_digit(at(i))) {
      value = value * 16 + static_cast<unsigned>(ascii::hex_value(input[i]));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0 || piece > 6) return std::nullopt;
      i -= length;
      int numbers_seen = 0;
      while (i < input.size()) {
        if (numbers_seen > 0) {
          if (input[i] != '.' || numbers_seen >= 4) return std::nullopt;
          ++i;
        }
        if (!is_digit(at(i))) return std::nullopt;
        int part = -1;
        while (is_digit(at(i))) {
          if (part == 0) return std::nullopt;
          part = (part < 0 ? 0 : part * 10) + (input[i] - '0');
          if (part > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i == input.size()) return std::nullopt;
    } else if (i < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    for (std::size_t k = 7; k != 0 && swaps > 0; --k, --swaps) {
      std::swap(address[k], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t k = 0; k < 8;) {
    std::size_t end = k;
    while (end < 8 && address[end] == 0) ++end;
    if (end - k > best_length) best_start = k, best_length = end - k;
    k = end == k ? k + 1 : end;
  }
  std::string out = "[";
  bool skip_separator = true;
  for (std::size_t k = 0; k < 8; ++k) {
    if (k == best_start) {
      out += "::";
      k += best_length - 1;
      skip_separator = true;
      continue;
    }
    if (!skip_separator) out += ':';
    skip_separator = false;
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[k] >> shift) & 0xF;
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      out += ascii::kLowerHex[digit];
    }
  }
  out += ']';
  return out;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One converter for the process; ICU documents it as immutable and safe to
// share between threads.
UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? idna : nullptr);
  }();
  return instance.get();
}

// ICU reports these checks, which URLs switch off, alongside the real errors.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// An ASCII domain none of whose labels is Punycode comes out of UTS #46
// merely lower-cased; everything else goes through ICU.
bool needs_idna(std::string_view domain) {
  bool needed = false;
  for_each_label(domain, [&needed](std::string_view label) {
    needed = needed || (label.size() >= 4 && ascii::to_lower(label[0]) == 'x' &&
                        ascii::to_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-');
  });
  for (char c : domain) needed = needed || static_cast<unsigned char>(c) >= 0x80;
  return needed;
}

using IcuToAscii = std::int32_t (*)(const UIDNA*, const char*, std::int32_t, char*, std::int32_t,
                                    UIDNAInfo*, UErrorCode*);

// The ASCII form ICU gives `text`, and the errors that count for URLs (all
// bits set when ICU could not run).
struct IcuResult {
  std::string ascii;
  std::uint32_t errors = ~0U;
};

IcuResult icu_to_ascii(IcuToAscii convert, std::string_view text) {
  IcuResult result;
  UIDNA* idna = uts46();
  if (idna == nullptr) return result;
  result.ascii.resize(text.size() * 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        convert(idna, text.data(), static_cast<std::int32_t>(text.size()), result.ascii.data(),
                static_cast<std::int32_t>(result.ascii.size()), &info, &status);
    result.ascii.resize(static_cast<std::size_t>(std::max<std::int32_t>(length, 0)));
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_SUCCESS(status)) result.errors = info.errors & ~kIgnoredIdnaErrors;
    break;
  }
  return result;
}

std::expected<std::string, Failure> domain_to_ascii(std::string_view domain) {
  if (!needs_idna(domain)) {
    std::string out(domain);
    for (char& c : out) c = ascii::to_lower(c);
    return out;
  }
  // Bytes that are not UTF-8 would decode to U+FFFD, which UTS #46 disallows.
  if (!utf8::is_valid(domain)) return std::unexpected(Failure::invalid_domain_name);
  IcuResult result = icu_to_ascii(uidna_nameToASCII_UTF8, domain);
  if (result.errors == UIDNA_ERROR_BIDI) {
    // ICU applies the bidi rule to every label of a name that holds
    // right-to-left text, so "1.<arabic>" fails on its "1". URL hosts apply it
    // only to the labels that hold such text: the name passes when each of
    // its labels passes on its own.
    bool labels_pass = true;
    for_each_label(result.ascii, [&labels_pass](std::string_view label) {
      if (!label.empty() && icu_to_ascii(uidna_labelToASCII_UTF8, label).errors != 0) {
        labels_pass = false;
      }
    });
    if (labels_pass) result.errors = 0;
  }
  if (result.errors != 0 || result.ascii.empty()) {
    return std::unexpected(Failure::invalid_domain_name);
  }
  return std::move(result.ascii);
}

}  // namespace

std::expected<std::string, Failure> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(Failure::invalid_ipv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(Failure::invalid_ipv6);
    return serialize_ipv6(*address);
  }
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_byte(c)) return std::unexpected(Failure::invalid_domain_character);
    }
    std::string out;
    append_encoded(out, input, EncodeSet::c0_control);
    return out;
  }
  auto ascii = domain_to_ascii(percent::decode(input));
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(c)) return std::unexpected(Failure::invalid_domain_character);
  }
  if (!ends_in_number(*ascii)) return ascii;
  const auto address = parse_ipv4(*ascii);
  if (!address) return std::unexpected(address.error());
  return serialize_ipv4(*address);
}

}  // namespace url
