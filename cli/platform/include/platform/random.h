#pragma once

#include <expected>
#include <functional>
#include <span>

namespace os_random {

// Fills a buffer with random bytes, or gives the operating-system error number.
using Source = std::function<std::expected<void, int>(std::span<unsigned char> out)>;

// The kernel's secure random source: one getrandom(2) request, never retried.
std::expected<void, int> fill(std::span<unsigned char> out);

}  // namespace os_random
