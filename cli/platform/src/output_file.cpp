#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/os_error.h"
#include "platform/files.h"
#include "platform/temporary_files.h"

namespace files {

namespace {

Error system_error(int error_number = errno) {
  return make_error(os_error_with_number(error_number));
}

// The directory part of `path` with its final "/", or "" for a bare name.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Which process's descriptor table `directory` is, if any. Its entries
// (/proc/PID/fd/N, also reached as /dev/fd/N and /dev/stdout) are links to
// whatever each descriptor holds: a name there stands for an open
// descriptor, not for a file that could be replaced.
enum class DescriptorTable { none, own, other };

DescriptorTable descriptor_table(const std::string& directory) {
  char resolved[PATH_MAX];
  if (realpath(directory.empty() ? "." : directory.c_str(), resolved) == nullptr) {
    return DescriptorTable::none;
  }
  const std::string_view table(resolved);
  if (!table.starts_with("/proc/") || !table.ends_with("/fd")) return DescriptorTable::none;
  const std::string own = "/proc/" + std::to_string(getpid()) + "/";
  return table.starts_with(own) ? DescriptorTable::own : DescriptorTable::other;
}

// Where following the symbolic links of a path ends.
struct LinkEnd {
  std::string path;
  // The path is an entry of a descriptor table, which is not followed further.
  DescriptorTable table = DescriptorTable::none;
};

// The file `path` names once every symbolic link is followed; it need not
// exist. Stops at a descriptor table's entry. Fails on a loop or an unreadable link.
std::expected<LinkEnd, int> follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return LinkEnd{path};
      return std::unexpected(errno);
    }
    if (!S_ISLNK(info.st_mode)) return LinkEnd{path};
    if (const auto table = descriptor_table(directory_of(path)); table != DescriptorTable::none) {
      return LinkEnd{path, table};
    }
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) == sizeof target) return std::unexpected(ENAMETOOLONG);
    std::string next(target, static_cast<std::size_t>(length));
    path = next.starts_with('/') ? next : directory_of(path) + next;
  }
  return std::unexpected(ELOOP);
}

// Creates or truncates `path` to be written where it is.
Result<int> open_in_place(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_error());
  return fd;
}

// A copy of this process's descriptor that the entry `link` of its own
// descriptor table stands for, when that descriptor is open for writing.
// Writing through it keeps the descriptor's offset and append mode.
std::optional<int> own_descriptor(const std::string& link) {
  const std::string_view number = std::string_view(link).substr(link.rfind('/') + 1);
  int fd = -1;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return std::nullopt;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  return copy;
}

// Makes the rename itself durable; a failure here loses nothing already written.
void sync_directory(const std::string& directory) {
  const int fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Fills the open temporary file `fd` and gives it the old file's mode and owner.
Result<void> fill(int fd, std::string_view bytes, const struct stat* old) {
  if (auto written = write_all(fd, bytes); !written) return written;
  if (old) {
    // Owner first: a change of owner clears set-ID bits that fchmod then restores.
    [[maybe_unused]] const int owned = fchown(fd, old->st_uid, old->st_gid);
    if (fchmod(fd, old->st_mode & 07777) != 0) return fail(system_error());
  }
  if (fsync(fd) != 0) return fail(system_error());
  return {};
}

}  // namespace

OutputFile::OutputFile(int fd, std::string target, std::string temporary,
                       std::optional<struct stat> old)
    : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)), old_(old) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      old_(other.old_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    untrack_temporary_file(temporary_);
  }
}

Result<OutputFile> OutputFile::open(const std::string& path) {
  auto in_place = [&]() -> Result<OutputFile> {
    const auto fd = open_in_place(path);
    if (!fd) return fail(fd.error());
    return OutputFile(*fd, {}, {}, {});
  };
  struct stat old {};
  const bool exists = stat(path.c_str(), &old) == 0;
  // Any trouble other than nothing being there (perhaps behind a dangling
  // link) is reported by the plain open, as it always was.
  if (!exists && errno != ENOENT) return in_place();
  const auto end = follow_links(path);
  if (!end) return in_place();
  if (end->table == DescriptorTable::own) {
    if (const auto fd = own_descriptor(end->path)) return OutputFile(*fd, {}, {}, {});
  }
  if (end->table != DescriptorTable::none || (exists && !S_ISREG(old.st_mode))) return in_place();

  if (exists) {
    // Replacing must not get round a file the user may not write to.
    const int probe = ::open(end->path.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return fail(system_error());
    close(probe);
  }
  std::string temporary = directory_of(end->path) + ".quorrel-XXXXXX";
  // Created and tracked with no stopping signal in between, so that however
  // the run ends the file goes with it.
  const StopSignalsHeld held;
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(system_error());
  if (!track_temporary_file(temporary)) {
    unlink(temporary.c_str());
    close(fd);
    return fail(system_error(ENAMETOOLONG));
  }
  return OutputFile(fd, end->path, std::move(temporary),
                    exists ? std::optional<struct stat>(old) : std::nullopt);
}

Result<void> OutputFile::write(std::string_view bytes) {
  const int fd = std::exchange(fd_, -1);
  if (temporary_.empty()) {
    auto written = write_all(fd, bytes);
    // A failed close can mean the data never reached the disk (quota, network
    // file systems), so it counts as a failed write.
    const bool closed = close(fd) == 0;
    if (!written) return written;
    if (!closed) return fail(system_error());
    return {};
  }
  auto filled = fill(fd, bytes, old_ ? &*old_ : nullptr);
  const int close_error = close(fd) == 0 ? 0 : errno;
  if (filled && close_error != 0) filled = fail(system_error(close_error));
  if (filled && rename(temporary_.c_str(), target_.c_str()) != 0) filled = fail(system_error());
  if (!filled) return filled;
  untrack_temporary_file(temporary_);
  temporary_.clear();
  sync_directory(directory_of(target_));
  return {};
}

}  // namespace files
