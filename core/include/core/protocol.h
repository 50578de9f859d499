#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

// The facts of the note format and the create request that client and service
// must agree on. Both sides check against these, so they are written once.
namespace protocol {

// Bytes of the random salt the key is derived with.
inline constexpr std::size_t kSaltBytes = 16;
// Bytes of the random nonce the content is sealed with.
inline constexpr std::size_t kNonceBytes = 24;
// Bytes of the cipher key derived from password and salt.
inline constexpr std::size_t kKeyBytes = 32;
// Bytes of the authentication tag after the ciphertext.
inline constexpr std::size_t kTagBytes = 16;
// PBKDF2-HMAC-SHA-256 rounds for every key.
inline constexpr std::uint32_t kKeyIterations = 100000;

// The lifetimes, in days, a note may be given; no value means it never expires.
inline constexpr std::array<std::uint32_t, 4> kExpiryDays = {1, 3, 7, 30};
// The view limits a note may be given; no value means unlimited views.
inline constexpr std::array<std::int32_t, 3> kViewLimits = {1, 3, 5};

// True when `days` is one of kExpiryDays.
constexpr bool is_allowed_expiry(std::uint32_t days) {
  return std::ranges::find(kExpiryDays, days) != kExpiryDays.end();
}

// True when `views` is one of kViewLimits.
constexpr bool is_allowed_view_limit(std::int32_t views) {
  return std::ranges::find(kViewLimits, views) != kViewLimits.end();
}

}  // namespace protocol
