#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/huge_pages.h"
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

// Room left after the bytes of a regular file: the end is seen without
// regrowing, and a note sealed in the same buffer gets its tag there.
constexpr std::size_t kSpare = 64;

// The size of `fd` when it is a regular file, else 0.
std::size_t regular_file_size(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return 0;
  return static_cast<std::size_t>(info.st_size);
}

// Reads `fd` to its end; `size_hint` saves regrowing for regular files.
Result<std::string> read_all(int fd, std::size_t size_hint) {
  std::string bytes;
  const std::size_t room = size_hint > 0 ? size_hint + kSpare : 65536;
  // Left unfilled: read() writes every byte that is kept.
  bytes.resize_and_overwrite(room, [room](char* data, std::size_t) {
    huge_pages::advise(data, room);
    return room;
  });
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
  auto bytes = read_all(fd, regular_file_size(fd));
  close(fd);
  return bytes;
}

Result<std::string> read_stdin() {
  return read_all(STDIN_FILENO, regular_file_size(STDIN_FILENO));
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
