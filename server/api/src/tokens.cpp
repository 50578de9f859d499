#include "api/tokens.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace server {

SystemRandom::SystemRandom() {
  if (sodium_init() < 0) {
    std::fputs("quorrel-server: the system's random source is unavailable\n", stderr);
    std::abort();
  }
}

void SystemRandom::fill(std::span<unsigned char> out) {
  randombytes_buf(out.data(), out.size());
}

std::string random_token(RandomSource& random, std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  random.fill(bytes);
  std::string text(sodium_base64_ENCODED_LEN(byte_count, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                   '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.size() - 1);  // the encoder's terminating NUL
  // People paste IDs and tokens as command-line arguments, where a leading
  // "-" reads as an option; "_" takes its place (a 1-in-64 draw, so the
  // value keeps all but a sliver of its randomness).
  if (!text.empty() && text.front() == '-') text.front() = '_';
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

bool looks_like_id(std::string_view text) {
  constexpr std::size_t kIdLength = (kIdBytes * 8 + 5) / 6;
  if (text.size() != kIdLength) return false;
  for (char c : text) {
    const bool url_safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!url_safe) return false;
  }
  return true;
}

}  // namespace server
