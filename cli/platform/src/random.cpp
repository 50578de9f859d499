#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace os_random {

std::expected<void, int> fill(std::span<unsigned char> out) {
  const ssize_t got = getrandom(out.data(), out.size(), 0);
  if (got < 0) return std::unexpected(errno);
  // The kernel answers requests of up to 256 bytes in full once it is seeded,
  // so a short answer is an I/O fault rather than a cue to ask again.
  if (static_cast<std::size_t>(got) != out.size()) return std::unexpected(EIO);
  return {};
}

}  // namespace os_random
