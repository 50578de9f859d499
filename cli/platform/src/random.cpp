#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace os_random {

std::expected<void, int> fill(std::span<unsigned char> out) {
  const ssize_t got = getrandom(out.data(), out.size(), 0);
  if (got < 0) return std::unexpected(errno);
  // The kernel answers requests of up to 256 bytes in full once it is seeded,
  // so a short answer is an I/O fault rather than a cue to ask again.
  if (static_cast<std::size_t>(got) != out.size()) return std::unexpected(EIO);
  return {};
}

std::string describe_failure(int error_number) {
  std::string text = "Error { os_error: " + std::to_string(error_number);
  // strerrordesc_np gives the untranslated message, or null for a number the
  // system does not know (where strerror would invent "Unknown error N").
  if (const char* description = strerrordesc_np(error_number)) {
    text += ", description: \"";
    for (const char* c = description; *c != '\0'; ++c) {
      if (*c == '"' || *c == '\\') text += '\\';
      text += *c;
    }
    text += '"';
  }
  return text + " }";
}

}  // namespace os_random
