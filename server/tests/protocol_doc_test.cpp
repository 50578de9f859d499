// The worked example of docs/protocol.md, recomputed from its inputs with
// libsodium and OpenSSL directly, so the document cannot drift from the
// note format or the wire records.

#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "models/models.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text between the backticks of the table row labelled `label`, with the
// table's "\|" escapes undone.
std::string cell(const std::string& section, const std::string& label) {
  const std::string start = "\n| " + label + " | `";
  const auto at = section.find(start);
  if (at == std::string::npos) return "(no row '" + label + "')";
  const auto from = at + start.size();
  std::string value = section.substr(from, section.find("` |", from) - from);
  for (std::size_t bar; (bar = value.find("\\|")) != std::string::npos;) value.erase(bar, 1);
  return value;
}

// The body of the `index`-th (0-based) json code block.
std::string json_block(const std::string& section, int index) {
  std::size_t at = 0;
  for (int i = 0; i <= index; ++i) {
    at = section.find("```json\n", at);
    if (at == std::string::npos) return "(no json block " + std::to_string(index) + ")";
    at += 8;
  }
  return section.substr(at, section.find("\n```", at) - at);
}

std::string from_hex(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  std::size_t length = 0;
  sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(),
                 hex.size(), nullptr, &length, nullptr);
  bytes.resize(length);
  return bytes;
}

std::string to_hex(const std::string& bytes) {
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  hex.pop_back();
  return hex;
}

std::string to_base64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

TEST(ProtocolDocument, WorkedExampleIsTrue) {
  ASSERT_GE(sodium_init(), 0);
  const std::string document = read_file(QUORREL_SOURCE_DIR "/docs/protocol.md");
  const auto start = document.find("## Worked example");
  ASSERT_NE(start, std::string::npos);
  const std::string example = document.substr(start);

  const std::string password = cell(example, "password");
  const std::string salt = from_hex(cell(example, "salt (hex)"));
  const std::string nonce = from_hex(cell(example, "nonce (hex)"));
  const std::string text = cell(example, "text");
  ASSERT_EQ(password.size(), 24u);
  ASSERT_EQ(salt.size(), 16u);
  ASSERT_EQ(nonce.size(), 24u);

  std::string key(32, '\0');
  ASSERT_EQ(
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), 100000, EVP_sha256(),
                        static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data())),
      1);
  EXPECT_EQ(to_hex(key), cell(example, "key (hex)"));

  std::string sealed(text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long sealed_length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data()), &sealed_length,
      reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0, nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()),
      reinterpret_cast<const unsigned char*>(key.data()));
  EXPECT_EQ(to_hex(sealed), cell(example, "sealed content (hex)"));

  EXPECT_EQ(cell(example, "content type"), "markdown");
  EXPECT_EQ(cell(example, "expiry (days)"), "7");
  const models::CreateNoteRequest request{
      .encrypted_content = to_base64(sealed),
      .salt = to_base64(salt),
      .nonce = to_base64(nonce),
      .content_type = models::ContentType::markdown,
      .expires_in_days = 7,
      .max_views = std::nullopt,
  };
  EXPECT_EQ(models::write(request), json_block(example, 0));

  auto response = models::read<models::CreateNoteResponse>(json_block(example, 1));
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_TRUE(response->deletion_token);
  const std::string share = "https://notes.example.org/view/" + response->id + "#" + password;
  EXPECT_EQ(cell(example, "share link"), share);
  EXPECT_EQ(cell(example, "delete link"), share + "||" + *response->deletion_token);
}

}  // namespace
