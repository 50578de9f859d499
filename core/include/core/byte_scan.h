#pragma once

// The length of a long run of bytes up to the first that ends it, found 64
// bytes a step with the vector operations every target has. Notes are tens
// of MiB of Base64 and JSON text, which is read through more than once: a
// byte at a time, or 16 at a time with the answer taken out of the vector at
// every step, costs more than a cipher pass over the same bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace byte_scan {

// Sixteen bytes, signed: a comparison with a vector of one value gives all
// ones in the lanes where it holds and zero elsewhere. Bytes from 0x80 up
// are negative.
using Block = signed char __attribute__((vector_size(16)));

// A block with `value` in every lane.
constexpr Block splat(signed char value) {
  return Block{} + value;
}

namespace detail {

inline Block load(const char* at) {
  Block block;
  std::memcpy(&block, at, sizeof block);
  return block;
}

// Whether any lane of `lanes` is set.
inline bool any_set(Block lanes) {
#if defined(__SSE2__)
  return _mm_movemask_epi8(std::bit_cast<__m128i>(lanes)) != 0;
#else
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
#endif
}

}  // namespace detail

// The length of the leading run of `data` without a byte that `stops`,
// rounded down to whole blocks of 16: the caller looks at the rest byte by
// byte. `stops(block)` sets the lanes of the bytes that end the run.
template <class Stops>
std::size_t run_before(const char* data, std::size_t size, Stops stops) {
  std::size_t at = 0;
  // Four blocks a step, with one look at the combined answer.
  for (; at + 64 <= size; at += 64) {
    const Block stopped = stops(detail::load(data + at)) | stops(detail::load(data + at + 16)) |
                          stops(detail::load(data + at + 32)) | stops(detail::load(data + at + 48));
    if (detail::any_set(stopped)) break;
  }
  for (; at + 16 <= size; at += 16) {
    if (detail::any_set(stops(detail::load(data + at)))) break;
  }
  return at;
}

}  // namespace byte_scan
