/*
 * Seals a note's text under a password and opens it again. Sealing takes or draws a password,
 * draws salt and nonce, derives the key, then encrypts and appends a tag. Opening decodes the
 * three transport texts, derives the same key from password and salt, checks the tag and then the
 * UTF-8. The in-place forms work in the content's own buffer, while the others leave their input
 * untouched. The primitives report a CryptoError, which the note-level functions turn into an
 * Error with the failed step as its context.
 */
#include "crypto/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <span>

#include "core/base64.h"
#include "core/huge_pages.h"
#include "core/os_error.h"
#include "core/secret.h"
#include "core/utf8.h"
#include "pbkdf2.h"

namespace crypto {

namespace {

constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// With exactly 64 characters a six-bit index reaches each one and cannot run past the end.
static_assert(kPasswordAlphabet.size() == 64);

std::string_view as_chars(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const unsigned char* as_bytes(std::string_view chars) {
  return reinterpret_cast<const unsigned char*>(chars.data());
}

// Lets libsodium pick the fastest cipher code for this processor. The
// portable code it falls back to is just as correct, so a failed set-up
// needs no error of its own.
void prepare_sodium() {
  // A function-local static runs sodium_init once, on the first call, even when several threads
  // arrive together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

template <std::size_t N>
CryptoResult<std::array<unsigned char, N>> random_bytes(const os_random::Source& source) {
  std::array<unsigned char, N> bytes;
  if (auto filled = source(bytes); !filled) {
    return std::unexpected(
        CryptoError{CryptoError::Kind::RandomGeneration, os_error_debug_form(filled.error())});
  }
  return bytes;
}

Error to_error(const CryptoError& error) {
  return make_error(to_string(error));
}

}  // namespace

std::string to_string(const CryptoError& error) {
  switch (error.kind) {
    case CryptoError::Kind::Encryption:
      return "Encryption failed";
    case CryptoError::Kind::Decryption:
      return "Decryption failed - wrong password or corrupted data";
    case CryptoError::Kind::InvalidKey:
      return "Invalid key length";
    case CryptoError::Kind::RandomGeneration:
      return "Failed to generate random bytes: " + error.payload;
  }
  return {};
}

CryptoResult<std::string> generate_password(const os_random::Source& source) {
  auto bytes = random_bytes<kPasswordLength>(source);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string password(kPasswordLength, '\0');
  for (std::size_t i = 0; i < kPasswordLength; ++i) {
    // The mask keeps the low six bits. As 256 is a multiple of 64, each character comes from
    // exactly four byte values and none is favoured: 0, 64, 128 and 192 all give 'A'.
    password[i] = kPasswordAlphabet[(*bytes)[i] & 63];
  }
  // These bytes determine the password, so they are cleared with a call that the compiler does not
  // optimise away.
  sodium_memzero(bytes->data(), bytes->size());
  return password;
}

CryptoResult<Salt> generate_salt(const os_random::Source& source) {
  return random_bytes<std::tuple_size_v<Salt>>(source);
}

CryptoResult<Nonce> generate_nonce(const os_random::Source& source) {
  return random_bytes<std::tuple_size_v<Nonce>>(source);
}

// The same password and salt give the same key, which is how opening rebuilds it. The key is
// returned by value, so the caller has to clear its copy.
Key derive_key(std::string_view password, const Salt& salt) {
  Key key;
  pbkdf2::hmac_sha256(password, as_chars(salt), protocol::kKeyIterations, key);
  return key;
}

// A key and nonce pair must seal only one plaintext: with a stream cipher, two texts under the
// same pair would reveal their XOR.
CryptoResult<std::string> encrypt(std::string_view plaintext, const Key& key, const Nonce& nonce) {
  if (plaintext.size() >= kMaxPlaintextSize) {
    return std::unexpected(CryptoError{CryptoError::Kind::Encryption, {}});
  }
  prepare_sodium();
  const std::size_t sealed_size = plaintext.size() + protocol::kTagBytes;
  std::string sealed;
  // Sizes come from here, not from the callback's argument: g++ 12's library
  // may pass the grown capacity there.
  sealed.resize_and_overwrite(sealed_size, [&](char* out, std::size_t) {
    huge_pages::advise(out, sealed_size);
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out), nullptr,
                                               as_bytes(plaintext), plaintext.size(), nullptr, 0,
                                               nullptr, nonce.data(), key.data());
    return sealed_size;
  });
  return sealed;
}

CryptoResult<std::string> decrypt(std::string_view sealed, const Key& key, const Nonce& nonce) {
  const CryptoError failure{CryptoError::Kind::Decryption, {}};
  // The length test comes first so that the subtraction cannot wrap: 15 bytes less a 16-byte tag
  // would give a huge unsigned number.
  if (sealed.size() < protocol::kTagBytes ||
      sealed.size() - protocol::kTagBytes >= kMaxPlaintextSize) {
    return std::unexpected(failure);
  }
  prepare_sodium();
  const std::size_t plaintext_size = sealed.size() - protocol::kTagBytes;
  bool opened = false;
  std::string plaintext;
  plaintext.resize_and_overwrite(plaintext_size, [&](char* out, std::size_t) {
    huge_pages::advise(out, plaintext_size);
    // The tag is checked in constant time before anything is decrypted.
    opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
                 reinterpret_cast<unsigned char*>(out), nullptr, nullptr, as_bytes(sealed),
                 sealed.size(), nullptr, 0, nonce.data(), key.data()) == 0;
    if (opened) return plaintext_size;
    // Clears the output memory before the returned zero makes the string empty, as a shorter
    // length alone would leave the bytes there.
    sodium_memzero(out, plaintext_size);
    return std::size_t{0};
  });
  if (!opened) return std::unexpected(failure);
  return plaintext;
}

namespace {

// Seals `buffer`, which holds the plaintext and then the tag's room,
// in place.
CryptoResult<void> encrypt_in_place(std::string& buffer, const Key& key, const Nonce& nonce) {
  // The caller must already have added the tag's room; a shorter buffer would make this
  // subtraction wrap.
  const std::size_t plaintext_size = buffer.size() - protocol::kTagBytes;
  if (plaintext_size >= kMaxPlaintextSize) {
    return std::unexpected(CryptoError{CryptoError::Kind::Encryption, {}});
  }
  prepare_sodium();
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  // Input and output are the same address, which libsodium allows. The tag lands right behind the
  // last ciphertext byte, in the room kept for it.
  crypto_aead_xchacha20poly1305_ietf_encrypt(bytes, nullptr, bytes, plaintext_size, nullptr, 0,
                                             nullptr, nonce.data(), key.data());
  return {};
}

// Opens the sealed bytes in `buffer` in place; on failure nothing opened is kept.
CryptoResult<void> decrypt_in_place(std::string& buffer, const Key& key, const Nonce& nonce) {
  const CryptoError failure{CryptoError::Kind::Decryption, {}};
  if (buffer.size() < protocol::kTagBytes ||
      buffer.size() - protocol::kTagBytes >= kMaxPlaintextSize) {
    return std::unexpected(failure);
  }
  prepare_sodium();
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  // The tag is checked in constant time before anything is decrypted.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(bytes, nullptr, nullptr, bytes, buffer.size(),
                                                 nullptr, 0, nonce.data(), key.data()) != 0) {
    return std::unexpected(failure);
  }
  // The text now lies at the front with the old tag behind it: 22 sealed bytes leave 6 of text.
  buffer.resize(buffer.size() - protocol::kTagBytes);
  return {};
}

}  // namespace

namespace {

// What sealing draws and derives before it touches the content.
struct SealingKey {
  std::string password;
  Salt salt;
  Nonce nonce;
  Key key;

  // Clears the key on every way out. The password is not cleared here, because success moves it
  // into the result; a path that fails has to wipe it itself.
  ~SealingKey() { sodium_memzero(key.data(), key.size()); }
};

Error sealing_error(std::string context, const CryptoError& error) {
  return with_context(std::move(context), to_error(error));
}

// Steps 1 to 4 of sealing: the password, the salt, the nonce and the key.
Result<std::unique_ptr<SealingKey>> prepare_sealing(const std::optional<std::string>& password,
                                                    const os_random::Source& source) {
  // Held by pointer so that returning it hands over the one key: a Key is an array, and moving an
  // array copies its bytes.
  auto sealing = std::make_unique<SealingKey>();
  // The draws run in the order password, salt, nonce, taking 24, 16 and 24 bytes. A given
  // password, even an empty one, skips the first draw.
  if (password) {
    sealing->password = *password;
  } else {
    auto generated = generate_password(source);
    if (!generated) return fail(sealing_error("Failed to generate password", generated.error()));
    sealing->password = std::move(*generated);
  }
  const auto salt = generate_salt(source);
  if (!salt) {
    wipe(sealing->password);
    return fail(sealing_error("Failed to generate salt", salt.error()));
  }
  const auto nonce = generate_nonce(source);
  if (!nonce) {
    wipe(sealing->password);
    return fail(sealing_error("Failed to generate nonce", nonce.error()));
  }
  sealing->salt = *salt;
  sealing->nonce = *nonce;
  sealing->key = derive_key(sealing->password, sealing->salt);
  return sealing;
}

Error too_long(SealingKey& sealing) {
  wipe(sealing.password);
  return sealing_error("Failed to encrypt content", CryptoError{CryptoError::Kind::Encryption, {}});
}

}  // namespace

Result<SealedBytes> seal_note_in_place(std::string content,
                                       const std::optional<std::string>& password,
                                       const os_random::Source& source) {
  auto sealing = prepare_sealing(password, source);
  if (!sealing) {
    // The content belongs to this function, so each failing return wipes the plaintext first.
    wipe(content);
    return fail(std::move(sealing.error()));
  }
  SealingKey& key = **sealing;
  if (content.size() >= kMaxPlaintextSize) {
    wipe(content);
    return fail(too_long(key));
  }
  // Room for the tag; a buffer read with that room to spare does not move,
  // and one that must move is wiped behind.
  if (content.capacity() < content.size() + protocol::kTagBytes) {
    std::string larger;
    larger.reserve(content.size() + protocol::kTagBytes);
    // This copies into the memory just reserved, so the resize below finds its room and does not
    // move the plaintext again, which would leave an unwiped copy behind.
    larger = content;
    wipe(content);
    content = std::move(larger);
  }
  content.resize(content.size() + protocol::kTagBytes);
  if (auto sealed = encrypt_in_place(content, key.key, key.nonce); !sealed) {
    wipe(content);
    return fail(too_long(key));
  }
  return SealedBytes{std::move(key.password), std::move(content),
                     base64::encode(as_chars(key.salt)), base64::encode(as_chars(key.nonce))};
}

Result<SealedNote> seal_note(std::string_view content, const std::optional<std::string>& password) {
  return seal_note(content, password, os_random::fill);
}

Result<SealedNote> seal_note(std::string_view content, const std::optional<std::string>& password,
                             const os_random::Source& source) {
  auto sealing = prepare_sealing(password, source);
  if (!sealing) return fail(std::move(sealing.error()));
  SealingKey& key = **sealing;
  const auto sealed = encrypt(content, key.key, key.nonce);
  if (!sealed) return fail(too_long(key));
  return SealedNote{std::move(key.password), base64::encode(*sealed),
                    base64::encode(as_chars(key.salt)), base64::encode(as_chars(key.nonce))};
}

Result<std::string> open_note(std::string_view password, std::string_view encrypted_content,
                              std::string_view salt, std::string_view nonce) {
  // The temporary copy selects the overload below, which gives up its input even when it fails.
  // The caller's text stays usable for a second try with another password.
  return open_note(password, std::string(encrypted_content), salt, nonce);
}

Result<std::string> open_note(std::string_view password, std::string&& encrypted_content,
                              std::string_view salt, std::string_view nonce) {
  std::string buffer = std::move(encrypted_content);
  if (auto decoded = base64::decode_in_place(buffer); !decoded) {
    return fail(with_context("Failed to decode encrypted content", make_error(decoded.error())));
  }
  const auto salt_bytes = base64::decode(salt);
  if (!salt_bytes)
    return fail(with_context("Failed to decode salt", make_error(salt_bytes.error())));
  const auto nonce_bytes = base64::decode(nonce);
  if (!nonce_bytes)
    return fail(with_context("Failed to decode nonce", make_error(nonce_bytes.error())));

  Salt salt_array;
  Nonce nonce_array;
  // Both sizes must be checked before the copies, which write as many bytes as were decoded: a
  // 17-byte salt would run past its 16-byte array. Bad sizes also fail before the slow key
  // derivation.
  if (salt_bytes->size() != salt_array.size()) return fail("Invalid salt length");
  if (nonce_bytes->size() != nonce_array.size()) return fail("Invalid nonce length");
  std::ranges::copy(*salt_bytes, salt_array.begin());
  std::ranges::copy(*nonce_bytes, nonce_array.begin());

  Key key = derive_key(password, salt_array);
  const auto opened = decrypt_in_place(buffer, key, nonce_array);
  // Cleared before the result is looked at, so success and failure both drop the key.
  sodium_memzero(key.data(), key.size());
  if (!opened) {
    return fail(with_context("Failed to decrypt note. Wrong password or corrupted data.",
                             to_error(opened.error())));
  }
  // A matching tag shows that the bytes are the ones sealed, not that they are text; sealing does
  // not check the encoding.
  if (const auto fault = utf8::find_error(buffer)) {
    wipe(buffer);
    return fail(
        with_context("Decrypted content is not valid UTF-8", make_error(utf8::describe(*fault))));
  }
  return buffer;
}

}  // namespace crypto
