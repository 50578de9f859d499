#pragma once

// Compact JSON text from nlohmann-json values, in the form the service
// exchanges: no white space between tokens, and strings with only the escapes
// JSON requires (two-letter forms where they exist, lower-case \u00xx
// otherwise); "/", DEL and non-ASCII text are written unchanged.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace models::json {

// `value` as compact JSON text. Object members keep their insertion order.
// Writing never fails: a string that is not valid UTF-8 has each offending
// byte written as U+FFFD, since callers are expected to pass UTF-8 text.
std::string dump(const nlohmann::ordered_json& value);

}  // namespace models::json
