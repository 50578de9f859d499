#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace server {

// Where fresh identifiers and tokens get their randomness. Tests substitute a
// scripted source to reach paths such as an identifier collision.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with random bytes.
  virtual void fill(std::span<unsigned char> out) = 0;
};

// The operating system's secure random source.
class SystemRandom final : public RandomSource {
 public:
  // Initialises the crypto library; stops the process if it has no random source.
  SystemRandom();
  void fill(std::span<unsigned char> out) override;
};

// Random bytes behind a note ID, a report ID: 128 bits, 22 characters.
inline constexpr std::size_t kIdBytes = 16;
// Random bytes behind a deletion token: 256 bits, 43 characters.
inline constexpr std::size_t kDeletionTokenBytes = 32;

// `byte_count` random bytes as unpadded URL-safe Base64 ("A-Z a-z 0-9 - _"),
// so the result can sit in a URL path or fragment without escaping; it never
// starts with "-", so it never reads as a command-line option.
std::string random_token(RandomSource& random, std::size_t byte_count);

// True when `text` could be an identifier made by random_token(kIdBytes).
bool looks_like_id(std::string_view text);

}  // namespace server
