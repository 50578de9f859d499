#include "sealed_body.h"

#include <gtest/gtest.h>

#include <random>

#include "core/base64.h"

namespace {

// The body read in pieces of at most `room` bytes.
std::string read_all(client::SealedBody& body, std::size_t room) {
  std::string out(room, '\0');
  std::string whole;
  while (const std::size_t n = body.read(out.data(), room)) whole.append(out.data(), n);
  return whole;
}

TEST(SealedBody, IsTheRecordWritersBodyForEverySizeAndPieceSize) {
  std::mt19937 generator(11);
  const models::CreateNoteRequest fields{.encrypted_content = "ignored",
                                         .salt = "c2FsdHNhbHRzYWx0c2FsdA==",
                                         .nonce = "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25j",
                                         .content_type = models::ContentType::plaintext,
                                         .expires_in_days = std::nullopt,
                                         .max_views = 3};
  // Sizes around Base64 groups and around the 1 MiB pieces libcurl asks for.
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 16, 17, 18, 786431, 786432, 786433, 3 << 20};
  const std::size_t rooms[] = {1, 3, 4, 5, 7, 64, 65536, 1 << 20};
  for (const std::size_t size : sizes) {
    std::string sealed(size, '\0');
    for (char& c : sealed) c = static_cast<char>(generator());
    models::CreateNoteRequest whole = fields;
    whole.encrypted_content = base64::encode(sealed);
    const std::string expected = models::write(whole);
    for (const std::size_t room : rooms) {
      if (size > 4096 && room < 64) continue;  // byte by byte adds nothing there
      client::SealedBody body(fields, sealed);
      EXPECT_EQ(body.size(), expected.size()) << size;
      EXPECT_EQ(read_all(body, room), expected) << "size " << size << ", room " << room;
    }
  }
}

}  // namespace
