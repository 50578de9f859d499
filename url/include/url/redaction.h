#pragma once

#include <string>
#include <string_view>

// `url` with the password of its user-info, if any, replaced by "***"
// ("http://user:***@host/"), so that messages naming a server do not show it.
// The authority is found as a URL parser finds it after the scheme: behind
// any "/" and "\" and up to the first "/", "\", "?" or "#".
std::string redact_password(std::string_view url);
