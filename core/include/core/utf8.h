#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

// Where a byte string stops being UTF-8: the length of the valid prefix, and
// the length of the invalid sequence that follows (its maximal subpart), or
// nothing when the input simply ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  bool operator==(const Utf8Error&) const = default;
};

// The first fault in `bytes`, or nothing when they are valid UTF-8.
std::optional<Utf8Error> find_error(std::string_view bytes);

// True when `bytes` are valid UTF-8.
inline bool is_valid(std::string_view bytes) {
  return !find_error(bytes);
}

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& error);

}  // namespace utf8
