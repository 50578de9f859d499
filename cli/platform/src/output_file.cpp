#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/files.h"

namespace files {

namespace {

Error system_error(int error_number = errno) {
  return make_error(os_error_message(error_number));
}

std::unexpected<WriteFailure> failure(WriteStage stage, Error error) {
  return std::unexpected(WriteFailure{stage, std::move(error)});
}

// The directory part of `path` with its final "/", or "" for a bare name.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file `path` names once every symbolic link is followed; it need not
// exist. Fails on a loop or an unreadable link.
std::expected<std::string, int> follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(info.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) == sizeof target) return std::unexpected(ENAMETOOLONG);
    std::string next(target, static_cast<std::size_t>(length));
    path = next.starts_with('/') ? next : directory_of(path) + next;
  }
  return std::unexpected(ELOOP);
}

// Creates or truncates `path` and writes into it where it is.
std::expected<void, WriteFailure> write_in_place(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure(WriteStage::create, system_error());
  auto written = write_all(fd, bytes);
  // A failed close can mean the data never reached the disk (quota, network
  // file systems), so it counts as a failed write.
  const bool closed = close(fd) == 0;
  if (!written) return failure(WriteStage::write, written.error());
  if (!closed) return failure(WriteStage::write, system_error());
  return {};
}

// Makes the rename itself durable; a failure here loses nothing already written.
void sync_directory(const std::string& directory) {
  const int fd =
      open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// Writes `bytes` to a temporary file beside `target` and renames it over `target`.
std::expected<void, WriteFailure> replace(const std::string& target, std::string_view bytes,
                                          const struct stat* old) {
  if (old) {
    // Replacing must not get round a file the user may not write to.
    const int probe = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return failure(WriteStage::create, system_error());
    close(probe);
  }
  const std::string directory = directory_of(target);
  std::string temporary = directory + ".quorrel-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return failure(WriteStage::create, system_error());
  auto filled = fill(fd, bytes, old);
  const int close_error = close(fd) == 0 ? 0 : errno;
  if (filled && close_error != 0) filled = fail(system_error(close_error));
  if (filled && rename(temporary.c_str(), target.c_str()) != 0) filled = fail(system_error());
  if (!filled) {
    unlink(temporary.c_str());
    return failure(WriteStage::write, std::move(filled.error()));
  }
  sync_directory(directory);
  return {};
}

}  // namespace

std::expected<void, WriteFailure> write_file(const std::string& path, std::string_view bytes) {
  struct stat old {};
  if (stat(path.c_str(), &old) != 0) {
    // Nothing there yet (perhaps behind a dangling link): a new file. Any
    // other trouble is reported by the plain open, as it always was.
    if (errno != ENOENT) return write_in_place(path, bytes);
    const auto target = follow_links(path);
    if (!target) return write_in_place(path, bytes);
    return replace(*target, bytes, nullptr);
  }
  if (!S_ISREG(old.st_mode)) return write_in_place(path, bytes);
  const auto target = follow_links(path);
  if (!target) return write_in_place(path, bytes);
  return replace(*target, bytes, &old);
}

}  // namespace files
