// The UTF-8 check against ICU's decoder, which steps over each ill-formed
// sequence by its maximal subpart: both must agree on where the input stops
// being UTF-8 and how long the faulty sequence is, and the description must
// say the same.

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "fuzz_check.h"

namespace {

// The first fault as ICU finds it. A maximal subpart that runs into the end
// of the input after a valid lead byte is a sequence cut short, not an
// invalid one: ICU stops a subpart before the first byte that cannot follow.
std::optional<utf8::Utf8Error> reference_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0) continue;
    const bool valid_lead = s[start] >= 0xC2 && s[start] <= 0xF4;
    const auto subpart = static_cast<std::size_t>(i - start);
    if (i == length && valid_lead) {
      return utf8::Utf8Error{static_cast<std::size_t>(start), std::nullopt};
    }
    return utf8::Utf8Error{static_cast<std::size_t>(start), subpart};
  }
  return std::nullopt;
}

std::string shown(const std::optional<utf8::Utf8Error>& error) {
  if (!error) return "valid";
  return utf8::describe(*error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto found = utf8::find_error(input);
  const auto expected = reference_error(input);
  fuzz::require(found == expected, "the check agrees with ICU",
                shown(found) + " / ICU: " + shown(expected));
  fuzz::require(utf8::is_valid(input) == !found, "is_valid agrees with find_error");
  if (!found) return 0;

  fuzz::require(utf8::is_valid(input.substr(0, found->valid_up_to)),
                "the input is valid up to the fault");
  if (found->error_len) {
    fuzz::require(*found->error_len >= 1 && *found->error_len <= 3 &&
                      found->valid_up_to + *found->error_len <= size,
                  "an invalid sequence is one to three bytes inside the input", shown(found));
    fuzz::require(
        utf8::describe(*found) == "invalid utf-8 sequence of " + std::to_string(*found->error_len) +
                                      " bytes from index " + std::to_string(found->valid_up_to),
        "the description names length and index", shown(found));
  } else {
    fuzz::require(size - found->valid_up_to <= 3, "a cut-short sequence ends the input",
                  shown(found));
    fuzz::require(utf8::describe(*found) == "incomplete utf-8 byte sequence from index " +
                                                std::to_string(found->valid_up_to),
                  "the description names the index", shown(found));
  }
  return 0;
}
