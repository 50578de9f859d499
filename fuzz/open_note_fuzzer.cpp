// Opening a note from the three transport fields the service returns. The
// first input byte picks the kind of input:
// - random fields and password: the first fault in the order content, salt,
//   nonce decode, salt length, nonce length must be the one reported, with
//   the decoder's message as its cause;
// - a note sealed here from random plaintext, perhaps with one bit flipped:
//   it must open to exactly that plaintext, or fail as tampered or as text
//   that is not UTF-8.
// Key derivation costs 100000 rounds, so inputs that get past the length
// checks reach it only now and then (about one in 32, chosen by a hash the
// fuzzer cannot steer); the cipher itself runs on every sealed input with a
// key derived once.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr crypto::Salt kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kTampered = "Failed to decrypt note. Wrong password or corrupted data.";
constexpr std::string_view kDecryptionFailed =
    "Decryption failed - wrong password or corrupted data";

// True for about one input in 32.
bool derive_this_time(std::string_view input) {
  return std::hash<std::string_view>{}(input) % 32 == 0;
}

std::string as_text(const auto& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void require_error(const Result<std::string>& opened, std::string_view message,
                   const std::vector<std::string>& causes) {
  fuzz::require(!opened, "the note does not open", message);
  fuzz::require(opened.error().message == message && opened.error().causes == causes,
                "the first fault is the one reported", opened.error().message);
}

void check_random_fields(FuzzedDataProvider& provider, std::string_view input) {
  const std::string password = provider.ConsumeRandomLengthString(64);
  const std::string content = provider.ConsumeRandomLengthString(256);
  const std::string salt = provider.ConsumeRandomLengthString(32);
  const std::string nonce = provider.ConsumeRandomLengthString(40);

  const auto decoded_content = base64::decode(content);
  const auto decoded_salt = base64::decode(salt);
  const auto decoded_nonce = base64::decode(nonce);
  const bool checks_pass = decoded_content && decoded_salt && decoded_nonce &&
                           decoded_salt->size() == 16 && decoded_nonce->size() == 24;
  if (checks_pass && !derive_this_time(input)) return;

  const auto opened = crypto::open_note(password, content, salt, nonce);
  if (!decoded_content) {
    require_error(opened, "Failed to decode encrypted content", {decoded_content.error()});
  } else if (!decoded_salt) {
    require_error(opened, "Failed to decode salt", {decoded_salt.error()});
  } else if (!decoded_nonce) {
    require_error(opened, "Failed to decode nonce", {decoded_nonce.error()});
  } else if (decoded_salt->size() != 16) {
    require_error(opened, "Invalid salt length", {});
  } else if (decoded_nonce->size() != 24) {
    require_error(opened, "Invalid nonce length", {});
  } else {
    // A tag nobody computed: forging one is out of the fuzzer's reach.
    require_error(opened, kTampered, {std::string(kDecryptionFailed)});
  }
}

void check_sealed(FuzzedDataProvider& provider, std::string_view input) {
  static const crypto::Key key = crypto::derive_key(kPassword, kSalt);
  crypto::Nonce nonce{};
  const auto nonce_bytes = provider.ConsumeBytes<unsigned char>(nonce.size());
  std::ranges::copy(nonce_bytes, nonce.begin());
  const bool tamper = provider.ConsumeBool();
  const auto bit = provider.ConsumeIntegral<std::uint16_t>();
  const std::string plaintext = provider.ConsumeRemainingBytesAsString();

  auto sealed = crypto::encrypt(plaintext, key, nonce);
  fuzz::require(sealed && sealed->size() == plaintext.size() + protocol::kTagBytes,
                "sealing adds the tag", plaintext);
  if (tamper) (*sealed)[(bit >> 3) % sealed->size()] ^= static_cast<char>(1 << (bit & 7));

  const auto decrypted = crypto::decrypt(*sealed, key, nonce);
  if (tamper) {
    fuzz::require(!decrypted && decrypted.error().kind == crypto::CryptoError::Kind::Decryption,
                  "a flipped bit is detected", plaintext);
  } else {
    fuzz::require(decrypted && *decrypted == plaintext, "sealed content opens to the plaintext",
                  plaintext);
  }
  const auto short_read =
      crypto::decrypt(std::string_view(*sealed).substr(0, bit % 16), key, nonce);
  fuzz::require(!short_read, "content shorter than the tag never opens");

  if (!derive_this_time(input)) return;
  const auto opened =
      crypto::open_note(kPassword, base64::encode(*sealed), base64::encode(as_text(kSalt)),
                        base64::encode(as_text(nonce)));
  if (tamper) {
    require_error(opened, kTampered, {std::string(kDecryptionFailed)});
  } else if (const auto fault = utf8::find_error(plaintext)) {
    require_error(opened, "Decrypted content is not valid UTF-8", {utf8::describe(*fault)});
  } else {
    fuzz::require(opened && *opened == plaintext, "the note opens to its text", plaintext);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FuzzedDataProvider provider(data, size);
  if (provider.ConsumeBool()) {
    check_random_fields(provider, input);
  } else {
    check_sealed(provider, input);
  }
  return 0;
}
