#include "pbkdf2.h"

// The SHA-256 block function is only reachable through the pre-3.0 interface;
// ask for that interface here rather than silence deprecations project-wide.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/sha.h>
#include <sodium/utils.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace pbkdf2 {

namespace {

constexpr std::size_t kBlockSize = SHA256_CBLOCK;
constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;
constexpr std::size_t kStateWords = kDigestSize / 4;
// One SHA-256 chaining word (SHA_LONG is a macro, unusable in casts).
using Word = SHA_LONG;

// Writes the eight chaining words as the big-endian digest bytes.
void store_digest(const Word* words, unsigned char* out) {
  for (std::size_t i = 0; i < kStateWords; ++i) {
    out[4 * i] = static_cast<unsigned char>(words[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(words[i]);
  }
}

// Reads big-endian digest bytes back as eight chaining words.
void load_digest(const unsigned char* bytes, Word* words) {
  for (std::size_t i = 0; i < kStateWords; ++i) {
    words[i] = Word{bytes[4 * i]} << 24 | Word{bytes[4 * i + 1]} << 16 |
               Word{bytes[4 * i + 2]} << 8 | bytes[4 * i + 3];
  }
}

// Hashes one 64-byte block on from a saved chaining state.
void compress(SHA256_CTX& work, const Word* from, const unsigned char* block) {
  std::memcpy(work.h, from, sizeof work.h);
  SHA256_Transform(&work, block);
}

}  // namespace

void hmac_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                 std::span<unsigned char> out) {
  // The HMAC key block: the password, or its digest when longer than a block,
  // padded with zeros. The inner and outer hashes start from the states after
  // absorbing it XOR 0x36 and XOR 0x5c; computing them once spares two block
  // computations in every round.
  std::array<unsigned char, kBlockSize> key_block{};
  if (password.size() > kBlockSize) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
           key_block.data());
  } else {
    std::copy(password.begin(), password.end(), key_block.begin());
  }
  std::array<unsigned char, kBlockSize> pad;
  SHA256_CTX inner;
  SHA256_CTX outer;
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = key_block[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad.data(), pad.size());
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = key_block[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad.data(), pad.size());

  // After the first round every message is one 32-byte digest following the
  // key block, so its final block is the digest plus fixed SHA-256 padding:
  // 0x80, zeros, and the bit length (64 + 32) * 8 = 768.
  std::array<unsigned char, kBlockSize> block{};
  block[kDigestSize] = 0x80;
  block[kBlockSize - 2] = 0x03;

  SHA256_CTX work;
  std::array<Word, kStateWords> sum;
  std::uint32_t index = 1;
  for (std::size_t offset = 0; offset < out.size(); offset += kDigestSize, ++index) {
    const unsigned char counter[4] = {
        static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
        static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
    work = inner;
    SHA256_Update(&work, salt.data(), salt.size());
    SHA256_Update(&work, counter, sizeof counter);
    SHA256_Final(block.data(), &work);
    work = outer;
    SHA256_Update(&work, block.data(), kDigestSize);
    SHA256_Final(block.data(), &work);
    load_digest(block.data(), sum.data());

    for (std::uint32_t round = 1; round < iterations; ++round) {
      compress(work, inner.h, block.data());
      store_digest(work.h, block.data());
      compress(work, outer.h, block.data());
      store_digest(work.h, block.data());
      for (std::size_t i = 0; i < kStateWords; ++i) sum[i] ^= work.h[i];
    }

    store_digest(sum.data(), block.data());
    const std::size_t take = std::min(kDigestSize, out.size() - offset);
    std::memcpy(out.data() + offset, block.data(), take);
  }

  sodium_memzero(&inner, sizeof inner);
  sodium_memzero(&outer, sizeof outer);
  sodium_memzero(&work, sizeof work);
  sodium_memzero(key_block.data(), key_block.size());
  sodium_memzero(pad.data(), pad.size());
  sodium_memzero(block.data(), block.size());
  sodium_memzero(sum.data(), sizeof sum);
}

}  // namespace pbkdf2
