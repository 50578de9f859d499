#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>

namespace os_random {

// Fills a buffer with random bytes, or gives the operating-system error number.
using Source = std::function<std::expected<void, int>(std::span<unsigned char> out)>;

// The kernel's secure random source: one getrandom(2) request, never retried.
std::expected<void, int> fill(std::span<unsigned char> out);

// A failed request as it is reported: `Error { os_error: N, description: "..." }`,
// without the description when the system has no message for N.
std::string describe_failure(int error_number);

}  // namespace os_random
