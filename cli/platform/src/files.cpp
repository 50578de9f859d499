#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/secret.h"

namespace files {

namespace {

Error system_error() {
  return make_error(os_error_message(errno));
}

// Doubles the room in `bytes`. The bytes read so far are a note's text, so
// the buffer left behind is wiped rather than merely freed.
void grow(std::string& bytes) {
  std::string larger(bytes.size() * 2, '\0');
  larger.replace(0, bytes.size(), bytes);
  wipe(bytes);
  bytes = std::move(larger);
}

// Reads `fd` to its end; `size_hint` saves regrowing for regular files.
Result<std::string> read_all(int fd, std::size_t size_hint) {
  std::string bytes;
  bytes.resize(size_hint > 0 ? size_hint + 1 : 65536);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) grow(bytes);
    const ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = system_error();
      wipe(bytes);
      return fail(std::move(error));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error());
  struct stat info {};
  const std::size_t hint =
      fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
  auto bytes = read_all(fd, hint);
  close(fd);
  return bytes;
}

Result<std::string> read_stdin() {
  return read_all(STDIN_FILENO, 0);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error());
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace files
