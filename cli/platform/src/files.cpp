#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/huge_pages.h"
#include "core/os_error.h"
#include "core/secret.h"

namespace files {

namespace {

Error system_error() {
  return make_error(os_error_with_number(errno));
}

// A buffer of `room` bytes whose first `used` are copied from `from`; the
// rest is left unwritten, so it takes no memory until read() fills it.
std::string with_room(const char* from, std::size_t used, std::size_t room) {
  std::string bytes;
  bytes.resize_and_overwrite(room, [&](char* data, std::size_t) {
    huge_pages::advise(data, room);
    if (used > 0) std::memcpy(data, from, used);
    return room;
  });
  return bytes;
}

// Doubles the room in the full buffer `bytes`. The bytes read so far are a
// note's text, so the buffer left behind is wiped rather than merely freed.
void grow(std::string& bytes) {
  std::string larger = with_room(bytes.data(), bytes.size(), bytes.size() * 2);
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

// Reads what `fd` has, up to `room` bytes, into `data`; 0 at its end.
// Interrupted reads are retried.
Result<std::size_t> read_some(int fd, char* data, std::size_t room) {
  for (;;) {
    const ssize_t n = read(fd, data, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_error());
  }
}

// Reads `fd` to its end into `bytes`, whose first `used` bytes are already
// read, doubling the buffer whenever it is full.
Result<std::string> read_growing(int fd, std::string bytes, std::size_t used) {
  for (;;) {
    if (used == bytes.size()) grow(bytes);
    auto n = read_some(fd, bytes.data() + used, bytes.size() - used);
    if (!n) {
      wipe(bytes);
      return fail(std::move(n.error()));
    }
    if (*n == 0) break;
    used += *n;
  }
  bytes.resize(used);
  return bytes;
}

// How much address space input of unknown length may be staged in: the
// machine's memory, which no note read whole can exceed anyway.
std::size_t default_staging_size() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

// Slices in which staged input is moved out and its pages given back.
constexpr std::size_t kSlice = 4 << 20;

// Input of unknown length (a pipe, a terminal) is read into address space
// reserved up front, which takes memory only where it is written, and then
// moved into a buffer of its exact size slice by slice, each slice wiped and
// its pages given back once copied. Doubling one buffer instead would hold
// the text twice while it is copied into the larger one. Where the space
// cannot be reserved, or the input outgrows it, reading goes on by doubling.
Result<std::string> read_staged(int fd, std::size_t staging_size) {
  void* area = staging_size == 0 ? MAP_FAILED
                                 : mmap(nullptr, staging_size, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return read_growing(fd, with_room(nullptr, 0, 65536), 0);
  char* const staging = static_cast<char*>(area);

  std::size_t used = 0;
  Result<std::size_t> read_result = 0;
  while (used < staging_size) {
    read_result = read_some(fd, staging + used, staging_size - used);
    if (!read_result || *read_result == 0) break;
    used += *read_result;
  }

  std::string bytes;
  if (read_result) {
    const bool full = used == staging_size;
    const std::size_t room = full ? used * 2 : used + kSpare;
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t) {
      huge_pages::advise(data, room);
      for (std::size_t done = 0; done < used; done += kSlice) {
        const std::size_t length = std::min(kSlice, used - done);
        std::memcpy(data + done, staging + done, length);
        explicit_bzero(staging + done, length);
        madvise(staging + done, length, MADV_DONTNEED);
      }
      return room;
    });
  } else {
    explicit_bzero(staging, used);
  }
  munmap(area, staging_size);
  if (!read_result) return fail(std::move(read_result.error()));
  if (used == staging_size) return read_growing(fd, std::move(bytes), used);
  bytes.resize(used);
  return bytes;
}

// Reads `fd` to its end; `size_hint`, the size of a regular file, sizes the
// buffer at once.
Result<std::string> read_all(int fd, std::size_t size_hint) {
  if (size_hint == 0) return read_staged(fd, default_staging_size());
  return read_growing(fd, with_room(nullptr, 0, size_hint + kSpare), 0);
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

Result<std::string> read_unsized(int fd, std::size_t staging_size) {
  return read_staged(fd, staging_size);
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
