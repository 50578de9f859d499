/*
 * Tests the crypto library from its primitives up to whole notes. Expected values come from
 * OpenSSL for the key and from a published vector for the cipher. A scripted random source forces
 * failures and logs the sizes asked for, and reserved address space reaches the size limit without
 * using memory. The note tests seal and open real notes, then alter single transport texts to see
 * which check answers.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/base64.h"

namespace {

using crypto::CryptoError;

const std::string kRandomFailure =
    "Failed to generate random bytes: Error { os_error: 4, description: \"Interrupted system "
    "call\" "
    "}";
// A wrong password and altered data share this error, because the tag check cannot tell them
// apart.
const Error kDecryptionFailure{"Failed to decrypt note. Wrong password or corrupted data.",
                               {"Decryption failed - wrong password or corrupted data"}};

std::string from_hex(std::string_view hex) {
  std::string bytes;
  // Reads two digits per byte, so "bd6d" gives the bytes BD and 6D. The bound i + 1 drops an odd
  // last digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

template <class Array>
Array array_from(std::string_view bytes) {
  Array array;
  // The input must be exactly as long as the array: a longer one would be written past its end,
  // and a shorter one would leave the rest uninitialised.
  std::ranges::copy(bytes, array.begin());
  return array;
}

// A random source that records each request, fills with a repeating pattern
// and fails (EINTR) on request number `fail_on` (1-based; 0 never).
struct ScriptedSource {
  std::vector<std::size_t> requests;
  std::size_t fail_on = 0;
  std::vector<unsigned char> pattern = {7};

  os_random::Source source() {
    // The function captures this object by pointer, so the object must outlive it; the request log
    // is shared by all sources made from it.
    return [this](std::span<unsigned char> out) -> std::expected<void, int> {
      requests.push_back(out.size());
      // The request is logged before this test, so the first one has number 1 and a failing one is
      // logged too. The size is then at least 1, which is why a fail_on of 0 does not match.
      if (requests.size() == fail_on) return std::unexpected(EINTR);
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern[i % pattern.size()];
      return {};
    };
  }
};

// A reserved but inaccessible range of `size` bytes: lets the size limits be
// tested without memory to back them.
class Reservation {
 public:
  explicit Reservation(std::size_t size) : size_(size) {
    // With PROT_NONE any access to the range faults, so a test that passes also shows that the
    // size was refused before the content was read.
    void* at = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_FAILED is not a null pointer, so it is turned into one here; the destructor and view()
    // take null to mean no reservation.
    data_ = at == MAP_FAILED ? nullptr : static_cast<const char*>(at);
  }
  ~Reservation() {
    if (data_) munmap(const_cast<char*>(data_), size_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  std::optional<std::string_view> view() const {
    if (!data_) return std::nullopt;
    return std::string_view(data_, size_);
  }

 private:
  std::size_t size_;
  const char* data_;
};

TEST(CryptoError, DisplaysEachVariant) {
  using Kind = CryptoError::Kind;
  EXPECT_EQ(to_string(CryptoError{Kind::Encryption, {}}), "Encryption failed");
  EXPECT_EQ(to_string(CryptoError{Kind::Decryption, {}}),
            "Decryption failed - wrong password or corrupted data");
  EXPECT_EQ(to_string(CryptoError{Kind::InvalidKey, {}}), "Invalid key length");
  EXPECT_EQ(to_string(CryptoError{Kind::RandomGeneration, "Error { os_error: 5 }"}),
            "Failed to generate random bytes: Error { os_error: 5 }");
}

TEST(Generators, MapBytesToTheAlphabetByTheirLowSixBits) {
  ScriptedSource random;
  // The twelve-byte pattern fills the 24 bytes twice, so the password repeats after twelve
  // characters. The values 0, 64, 128 and 192 share their low six bits and give 'A'; 63, 127, 191
  // and 255 give '_'.
  random.pattern = {0, 63, 64, 255, 1, 26, 52, 62, 128, 191, 192, 127};
  const auto password = crypto::generate_password(random.source());
  EXPECT_EQ(password, "A_A_Ba0-A_A_A_A_Ba0-A_A_");
  EXPECT_EQ(random.requests, std::vector<std::size_t>{24});
}

TEST(Generators, EachTakesOneRequestOfItsSize) {
  ScriptedSource random;
  ASSERT_TRUE(crypto::generate_salt(random.source()));
  ASSERT_TRUE(crypto::generate_nonce(random.source()));
  EXPECT_EQ(random.requests, (std::vector<std::size_t>{16, 24}));

  for (int i = 0; i < 20; ++i) {
    const auto password = crypto::generate_password();
    ASSERT_TRUE(password);
    ASSERT_EQ(password->size(), 24u);
    EXPECT_EQ(password->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(crypto::generate_salt(), crypto::generate_salt());
}

TEST(Generators, ReportTheRandomSourceFailure) {
  ScriptedSource random;
  random.fail_on = 1;
  const CryptoError expected{CryptoError::Kind::RandomGeneration,
                             "Error { os_error: 4, description: \"Interrupted system call\" }"};
  EXPECT_EQ(crypto::generate_password(random.source()).error(), expected);
  // Emptying the log makes the next call request number 1 again, the one set to fail.
  random.requests.clear();
  EXPECT_EQ(crypto::generate_salt(random.source()).error(), expected);
  random.requests.clear();
  EXPECT_EQ(crypto::generate_nonce(random.source()).error(), expected);
}

TEST(DeriveKey, IsPbkdf2Sha256WithOneHundredThousandRounds) {
  const auto salt = array_from<crypto::Salt>("0123456789abcdef");
  // The lengths are the two edges of HMAC: no key bytes at all, and 100 bytes, more than SHA-256's
  // 64-byte block, which HMAC hashes down first.
  for (const std::string& password : {std::string(), std::string(100, 'p')}) {
    crypto::Key expected;
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), 100000, EVP_sha256(),
                      static_cast<int>(expected.size()), expected.data());
    EXPECT_EQ(crypto::derive_key(password, salt), expected) << password.size();
  }
}

TEST(Cipher, MatchesTheXChaChaDraftVector) {
  const auto key = array_from<crypto::Key>(
      from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  const auto nonce =
      array_from<crypto::Nonce>(from_hex("404142434445464748494a4b4c4d4e4f5051525354555657"));
  const std::string aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string ciphertext = from_hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e");
  const std::string tag = from_hex("c0875924c1c7987947deafd8780acf49");

  // The vector carries associated data, which notes never do: the cipher is
  // checked against it in full, and the note cipher must produce the same
  // ciphertext (the tag alone depends on the associated data).
  std::string sealed(plaintext.size() + 16, '\0');
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data()), nullptr,
      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce.data(),
      key.data());
  EXPECT_EQ(sealed, ciphertext + tag);

  const auto ours = crypto::encrypt(plaintext, key, nonce);
  ASSERT_TRUE(ours);
  ASSERT_EQ(ours->size(), plaintext.size() + 16);
  EXPECT_EQ(ours->substr(0, plaintext.size()), ciphertext);
  EXPECT_EQ(crypto::decrypt(*ours, key, nonce), plaintext);
  // The vector's own tag also covers its associated data. The note cipher passes none, so it must
  // refuse this tag although key, nonce and ciphertext are right.
  EXPECT_EQ(crypto::decrypt(ciphertext + tag, key, nonce).error().kind,
            CryptoError::Kind::Decryption);
}

TEST(Cipher, RejectsEveryAlteredBitAndShortInput) {
  const crypto::Key key{1, 2, 3};
  const crypto::Nonce nonce{4, 5, 6};
  const std::string sealed = crypto::encrypt("note", key, nonce).value();
  const CryptoError decryption{CryptoError::Kind::Decryption, {}};
  // "note" seals to 4 + 16 = 20 bytes, so 160 bits are flipped one at a time, in ciphertext and
  // tag alike. Bit 13, for example, is bit 5 of byte 1.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    std::string altered = sealed;
    altered[bit / 8] = static_cast<char>(altered[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_EQ(crypto::decrypt(altered, key, nonce).error(), decryption) << bit;
  }
  // Fifteen bytes are one short of a tag. An empty plaintext, by contrast, is legal and seals to
  // the 16 tag bytes alone.
  EXPECT_EQ(crypto::decrypt(sealed.substr(0, 15), key, nonce).error(), decryption);
  EXPECT_EQ(crypto::decrypt("", key, nonce).error(), decryption);
  EXPECT_EQ(crypto::decrypt(crypto::encrypt("", key, nonce).value(), key, nonce), "");
}

TEST(Cipher, RefusesSizesBeyondTheCipherLimit) {
  const crypto::Key key{};
  const crypto::Nonce nonce{};
  // The range is one tag longer than the limit, so its front part is the shortest plaintext
  // refused, and the whole range is the shortest sealed input refused for being too long.
  const Reservation huge(crypto::kMaxPlaintextSize + protocol::kTagBytes);
  if (!huge.view()) GTEST_SKIP() << "cannot reserve the address space";
  const auto plaintext = huge.view()->substr(0, crypto::kMaxPlaintextSize);
  EXPECT_EQ(crypto::encrypt(plaintext, key, nonce).error().kind, CryptoError::Kind::Encryption);
  EXPECT_EQ(crypto::decrypt(*huge.view(), key, nonce).error().kind, CryptoError::Kind::Decryption);

  const auto note = crypto::seal_note(plaintext, "pw");
  EXPECT_EQ(note.error(), (Error{"Failed to encrypt content", {"Encryption failed"}}));
}

TEST(SealNote, RoundTripsContentAndPasswords) {
  struct Case {
    std::string content;
    std::optional<std::string> password;
  };
  // A nullopt password asks for a generated one, while an empty string is a password in its own
  // right and must come back unchanged.
  const Case cases[] = {
      {"", std::nullopt},
      {"  \tleading and trailing white space\r\n\n", "correct horse"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x8C\x8D \xE6\x97\xA5\xE6\x9C\xAC",
       std::string()},
      {"longer password", std::string(100, 'x')},
      {std::string(1 << 20, 'm'), std::nullopt},
  };
  for (const auto& [content, password] : cases) {
    const auto note = crypto::seal_note(content, password);
    ASSERT_TRUE(note) << note.error().message;
    if (password) {
      EXPECT_EQ(note->password, *password);
    } else {
      EXPECT_EQ(note->password.size(), 24u);
    }
    // Base64 writes four characters for each started group of three bytes: "longer password" has
    // 15 bytes, 31 with the tag, and (31 + 2) / 3 * 4 = 44.
    EXPECT_EQ(note->encrypted_content.size(), (content.size() + 16 + 2) / 3 * 4);
    EXPECT_EQ(base64::decode(note->encrypted_content)->size(), content.size() + 16);
    // The 16 salt bytes make five groups and one byte over, hence 24 characters ending in "==".
    // The 24 nonce bytes divide evenly into 32 characters without padding.
    EXPECT_EQ(note->salt.size(), 24u);
    EXPECT_TRUE(note->salt.ends_with("=="));
    EXPECT_EQ(note->nonce.size(), 32u);
    EXPECT_EQ(note->nonce.find('='), std::string::npos);

    const auto opened =
        crypto::open_note(note->password, note->encrypted_content, note->salt, note->nonce);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, content);
  }
}

TEST(SealNote, DrawsFreshSaltAndNonceEachTime) {
  // Content and password are the same in both calls, so only the drawn bytes can make the results
  // differ.
  const auto first = crypto::seal_note("same", "same").value();
  const auto second = crypto::seal_note("same", "same").value();
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.encrypted_content, second.encrypted_content);
}

TEST(SealNote, NamesTheStepWhoseRandomBytesFailed) {
  struct Case {
    std::optional<std::string> password;
    std::size_t fail_on;
    std::string context;
    std::vector<std::size_t> requests;
  };
  // The logged sizes show that sealing stops at the failed draw. With a given password no password
  // is drawn, so the salt becomes request 1 and the nonce request 2.
  const Case cases[] = {
      {std::nullopt, 1, "Failed to generate password", {24}},
      {std::nullopt, 2, "Failed to generate salt", {24, 16}},
      {std::nullopt, 3, "Failed to generate nonce", {24, 16, 24}},
      {"given", 1, "Failed to generate salt", {16}},
      {"given", 2, "Failed to generate nonce", {16, 24}},
  };
  for (const auto& c : cases) {
    ScriptedSource random;
    random.fail_on = c.fail_on;
    const auto note = crypto::seal_note("content", c.password, random.source());
    EXPECT_EQ(note.error(), (Error{c.context, {kRandomFailure}}));
    EXPECT_EQ(random.requests, c.requests) << c.context;
  }
}

TEST(SealNote, UsesAGivenPasswordWithoutDrawingOne) {
  ScriptedSource random;
  const auto note = crypto::seal_note("content", "", random.source());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->password, "");
  EXPECT_EQ(random.requests, (std::vector<std::size_t>{16, 24}));
  // The source's default pattern is all sevens, so the salt is known in advance: sixteen bytes of
  // value 7.
  EXPECT_EQ(note->salt, base64::encode(std::string(16, '\7')));
}

// A sealed note whose transport texts the tests alter.
class OpenNote : public testing::Test {
 protected:
  // One note is sealed for the whole suite and shared, so tests must alter copies and not the note
  // itself.
  static void SetUpTestSuite() { note_ = crypto::seal_note("secret", "pw").value(); }

  // Flips a bit of the decoded bytes and encodes them again. The result is still valid Base64 of
  // the same length, so opening gets past the decoder and size checks to the tag.
  static std::string flip_bit(const std::string& text, std::size_t bit) {
    std::string bytes = base64::decode(text).value();
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    return base64::encode(bytes);
  }

  static crypto::SealedNote note_;
};

crypto::SealedNote OpenNote::note_;

TEST_F(OpenNote, FailsAfterAnySingleBitChangeOrWithAnotherPassword) {
  const auto& n = note_;
  // Each bit must exist in all three fields. The salt is the shortest with 16 bytes, so 127 is its
  // last bit; the sealed content has 6 + 16 = 22 bytes and the nonce 24.
  for (std::size_t bit : {std::size_t{0}, std::size_t{13}, std::size_t{127}}) {
    EXPECT_EQ(crypto::open_note("pw", flip_bit(n.encrypted_content, bit), n.salt, n.nonce).error(),
              kDecryptionFailure);
    EXPECT_EQ(crypto::open_note("pw", n.encrypted_content, flip_bit(n.salt, bit), n.nonce).error(),
              kDecryptionFailure);
    EXPECT_EQ(crypto::open_note("pw", n.encrypted_content, n.salt, flip_bit(n.nonce, bit)).error(),
              kDecryptionFailure);
  }
  EXPECT_EQ(crypto::open_note("pW", n.encrypted_content, n.salt, n.nonce).error(),
            kDecryptionFailure);
  EXPECT_EQ(crypto::open_note("", n.encrypted_content, n.salt, n.nonce).error(),
            kDecryptionFailure);
}

TEST_F(OpenNote, ChecksFieldsInOrderBeforeDerivingAKey) {
  const auto& n = note_;
  const std::string salt15 = base64::encode(std::string(15, 's'));
  const std::string salt17 = base64::encode(std::string(17, 's'));
  const std::string nonce23 = base64::encode(std::string(23, 'n'));
  struct Case {
    std::string content, salt, nonce;
    Error expected;
  };
  // Rows with several bad fields show which check wins: decoding of content, salt and nonce in
  // that order, then the salt's length, then the nonce's length, and the tag last.
  const Case cases[] = {
      {"c2VjcmV0",
       "bad salt",
       "bad nonce",
       {"Failed to decode salt", {"Invalid symbol 32, offset 3."}}},
      {"c2VjcmV0",
       salt15,
       "bad nonce",
       {"Failed to decode nonce", {"Invalid symbol 32, offset 3."}}},
      {"c2VjcmV0x",
       "bad",
       "bad",
       {"Failed to decode encrypted content", {"Invalid input length: 9"}}},
      {"c2VjcmV0x",
       salt15,
       nonce23,
       {"Failed to decode encrypted content", {"Invalid input length: 9"}}},
      {n.encrypted_content,
       n.salt.substr(0, 22),
       n.nonce,
       {"Failed to decode salt", {"Invalid padding"}}},
      {n.encrypted_content,
       n.salt,
       n.nonce + "\n",
       {"Failed to decode nonce", {"Invalid symbol 10, offset 32."}}},
      {n.encrypted_content, salt15, nonce23, {"Invalid salt length", {}}},
      {n.encrypted_content, salt17, n.nonce, {"Invalid salt length", {}}},
      {n.encrypted_content, n.salt, nonce23, {"Invalid nonce length", {}}},
      {n.encrypted_content,
       n.salt,
       base64::encode(std::string(25, 'n')),
       {"Invalid nonce length", {}}},
      {base64::encode(std::string(15, 'c')), n.salt, n.nonce, kDecryptionFailure},
      {"", n.salt, n.nonce, kDecryptionFailure},
  };
  // The last two rows decode to fewer bytes than a tag, 15 and 0, and must give the same error as
  // a wrong password.
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::open_note("pw", c.content, c.salt, c.nonce).error(), c.expected)
        << c.content << " | " << c.salt << " | " << c.nonce;
  }
}

TEST(OpenNoteText, RejectsOpenedBytesThatAreNotUtf8) {
  // Sealing accepts any bytes, so these reach the UTF-8 check. The index is where the bad sequence
  // starts: 3 after "ok ". E2 82 is cut off by 'z' and so invalid, while F0 9F 98 lacks only its
  // fourth byte when the text ends and so is incomplete.
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ends in \xF0\x9F\x98", "incomplete utf-8 byte sequence from index 8"},
  };
  for (const auto& [bytes, message] : cases) {
    const auto note = crypto::seal_note(bytes, "pw").value();
    EXPECT_EQ(crypto::open_note("pw", note.encrypted_content, note.salt, note.nonce).error(),
              (Error{"Decrypted content is not valid UTF-8", {message}}));
  }
}

}  // namespace
