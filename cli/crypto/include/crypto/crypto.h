#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/protocol.h"
#include "platform/random.h"

// Sealing a note's content under a password before it leaves the machine, and
// opening it again: PBKDF2-HMAC-SHA-256 keys, XChaCha20-Poly1305, Base64 transport.
namespace crypto {

// Characters in a generated password.
inline constexpr std::size_t kPasswordLength = 24;
// Plaintexts this long or longer cannot be sealed (2^38 - 64 bytes).
inline constexpr std::uint64_t kMaxPlaintextSize = 274877906880ULL;

// The random salt the key is derived with.
using Salt = std::array<unsigned char, protocol::kSaltBytes>;
// The random nonce the content is sealed with.
using Nonce = std::array<unsigned char, protocol::kNonceBytes>;
// The cipher key derived from password and salt.
using Key = std::array<unsigned char, protocol::kKeyBytes>;

// A failure of a cryptographic primitive.
struct CryptoError {
  // The variants, in their fixed order.
  enum class Kind { Encryption, Decryption, InvalidKey, RandomGeneration };

  Kind kind;
  // For RandomGeneration: how the random source failed; empty otherwise.
  std::string payload;

  bool operator==(const CryptoError&) const = default;
};

// The display text, e.g. "Decryption failed - wrong password or corrupted data".
std::string to_string(const CryptoError& error);

// A primitive's value or its CryptoError.
template <class T>
using CryptoResult = std::expected<T, CryptoError>;

// A 24-character password over "A-Za-z0-9-_" from one request to `source`.
CryptoResult<std::string> generate_password(const os_random::Source& source = os_random::fill);

// A fresh salt from one request to `source`.
CryptoResult<Salt> generate_salt(const os_random::Source& source = os_random::fill);

// A fresh nonce from one request to `source`.
CryptoResult<Nonce> generate_nonce(const os_random::Source& source = os_random::fill);

// PBKDF2-HMAC-SHA-256 of the password bytes as given, protocol::kKeyIterations rounds.
Key derive_key(std::string_view password, const Salt& salt);

// XChaCha20-Poly1305 with empty associated data: ciphertext then tag.
CryptoResult<std::string> encrypt(std::string_view plaintext, const Key& key, const Nonce& nonce);

// Checks the tag and opens sealed content; on any failure no plaintext is kept.
CryptoResult<std::string> decrypt(std::string_view sealed, const Key& key, const Nonce& nonce);

// The password a note was sealed with and the three transport texts.
struct SealedNote {
  std::string password;
  std::string encrypted_content;
  std::string salt;
  std::string nonce;
};

// Seals `content` under `password`, or under a generated one when none is given.
Result<SealedNote> seal_note(std::string_view content, const std::optional<std::string>& password);

// seal_note drawing its random bytes from `source`.
Result<SealedNote> seal_note(std::string_view content, const std::optional<std::string>& password,
                             const os_random::Source& source);

// A note sealed in the memory its content came in: the password used, the
// sealed bytes (ciphertext then tag) and the transport texts of salt and nonce.
struct SealedBytes {
  std::string password;
  std::string sealed;
  std::string salt;
  std::string nonce;
};

// seal_note, sealing `content` in its own buffer (grown by the tag) and
// leaving the Base64 form of the sealed bytes to the caller.
Result<SealedBytes> seal_note_in_place(std::string content,
                                       const std::optional<std::string>& password,
                                       const os_random::Source& source = os_random::fill);

// Decodes the transport texts, checks their sizes and opens the content as UTF-8 text.
Result<std::string> open_note(std::string_view password, std::string_view encrypted_content,
                              std::string_view salt, std::string_view nonce);

// open_note decoding and opening `encrypted_content` in its own buffer, which
// becomes the note's text.
Result<std::string> open_note(std::string_view password, std::string&& encrypted_content,
                              std::string_view salt, std::string_view nonce);

}  // namespace crypto
