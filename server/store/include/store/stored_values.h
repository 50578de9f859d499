#pragma once

// What both backends do alike with the values they keep: the one rule for
// numbers that are 64-bit in a table and 32-bit in a record, and the check
// of a database's schema version against the migrations a program knows.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"

namespace server {

// A count or limit as a record holds it: the columns are 64-bit, and a value
// past the record's range saturates rather than wraps, so a huge count never
// shows as a small or negative one.
std::int32_t saturated(std::int64_t value);
std::optional<std::int32_t> narrow(std::optional<std::int64_t> value);
std::optional<std::int64_t> widen(std::optional<std::int32_t> value);

// The index of the first migration a database at schema `version` still
// needs, of `known` in all; an error for a version this program cannot
// understand (negative, or written by a newer program).
Result<std::size_t> migrations_needed(std::int64_t version, std::size_t known);

}  // namespace server
