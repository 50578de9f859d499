#pragma once

// The decoding of "%XX" escapes, shared by the URL parser's hosts and the
// service's request paths.

#include <string>
#include <string_view>

namespace percent {

// `text` with every "%XX" (hex digits in either case) turned into its byte; a
// "%" not followed by two hex digits stays as it is. The result may hold any
// byte, NUL and line breaks included.
std::string decode(std::string_view text);

}  // namespace percent
