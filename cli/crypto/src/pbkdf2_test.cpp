/*
 * Checks the key derivation in two ways: against fixed hex results, and against libcrypto's own
 * PBKDF2 on generated inputs. Both helpers return a buffer of the requested length, so their
 * results compare directly. The generator has a fixed seed and is drawn from in a fixed order, so
 * a failing case comes back on the next run.
 */
#include "pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "core/ascii.h"

namespace {

std::vector<unsigned char> ours(const std::string& password, const std::string& salt,
                                std::uint32_t iterations, std::size_t length) {
  std::vector<unsigned char> out(length);
  // The vector converts to a span that carries its size, which is how the derivation learns how
  // many bytes to write.
  pbkdf2::hmac_sha256(password, salt, iterations, out);
  return out;
}

std::vector<unsigned char> libcrypto(const std::string& password, const std::string& salt,
                                     int iterations, std::size_t length) {
  std::vector<unsigned char> out(length);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(length), out.data());
  return out;
}

TEST(Pbkdf2, MatchesPublishedVectors) {
  // 64 bytes take two 32-byte output blocks, so the block counter reaches 2. One iteration skips
  // the inner round loop altogether.
  EXPECT_EQ(ascii::to_lower_hex(ours("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(ascii::to_lower_hex(ours("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Pbkdf2, AgreesWithLibcryptoOnRandomInputs) {
  std::mt19937 generator(2024);
  auto random_text = [&](std::size_t length) {
    std::string text(length, '\0');
    // The cast keeps the low byte of each draw, so the text may hold zero bytes and bytes above
    // 0x7f; lengths must come from size().
    for (char& c : text) c = static_cast<char>(generator());
    return text;
  };
  // Password lengths around the 64-byte HMAC block, where a longer key is
  // hashed first, plus empty ones; output lengths across block boundaries.
  const std::size_t password_lengths[] = {0, 1, 24, 55, 63, 64, 65, 100, 128, 300};
  for (std::size_t password_length : password_lengths) {
    for (int trial = 0; trial < 8; ++trial) {
      const std::string password = random_text(password_length);
      const std::string salt = random_text(generator() % 40);
      const auto iterations = static_cast<int>(1 + generator() % 50);
      // Gives 1 to 100 bytes; 100 would be three full blocks and 4 bytes of a fourth.
      const std::size_t length = 1 + generator() % 100;
      ASSERT_EQ(ours(password, salt, static_cast<std::uint32_t>(iterations), length),
                libcrypto(password, salt, iterations, length))
          << "password length " << password_length << ", salt length " << salt.size()
          << ", iterations " << iterations << ", output length " << length;
    }
  }
  const std::string long_password = random_text(90);
  EXPECT_EQ(ours(long_password, "sixteen byte slt", 100000, 32),
            libcrypto(long_password, "sixteen byte slt", 100000, 32));
}

}  // namespace
