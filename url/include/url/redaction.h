#pragma once

#include <string>
#include <string_view>

// `url` with the password of its user-info, if any, replaced by "***"
// ("http://user:***@host/"), so that messages naming a server do not show it.
// The authority is found as a URL parser finds it after the scheme: behind
// any "/" and "\" and up to the first "/", "\", "?" or "#".
std::string redact_password(std::string_view url);

// `url` as redact_password shows it, and with the value of every "password"
// parameter of its query replaced by "***" too, as connection URIs of
// databases may carry a password either way.
std::string redact_passwords(std::string_view url);
