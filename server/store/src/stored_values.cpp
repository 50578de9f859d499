/*
 * Converts numbers between the database's 64-bit form and the program's types, and checks the
 * schema version.
 */
#include "store/stored_values.h"

#include <algorithm>
#include <limits>
#include <string>

namespace server {

// Clamps instead of wrapping: 2147483648 becomes 2147483647.
std::int32_t saturated(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::int32_t> narrow(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return saturated(*value);
}

std::optional<std::int64_t> widen(std::optional<std::int32_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

// Returns the version itself, not a difference: with 5 known, 3 gives 3, 5 gives 5 and 6 fails.
Result<std::size_t> migrations_needed(std::int64_t version, std::size_t known) {
  if (version < 0 || version > static_cast<std::int64_t>(known)) {
    return fail("database schema version " + std::to_string(version) +
                " is newer than this program understands (" + std::to_string(known) + ")");
  }
  return static_cast<std::size_t>(version);
}

}  // namespace server
