#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace files {

// A file about to get its whole content. Opening it does every step that can
// fail before the bytes exist, so a destination that cannot be written is
// known before anything is fetched; the old content is untouched until write().
//
// A regular file, or a path where nothing exists yet, gets a temporary file
// in the same directory (reached through any symbolic links), which write()
// syncs and renames over it: a failure at any step leaves the old content,
// and the temporary file is removed. A replaced file keeps its mode (and,
// where allowed, its owner); a new one gets mode 0600, since the bytes are a
// decrypted secret. A name for one of this process's open descriptors
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is written through that
// descriptor, so `>> log` still appends. Anything else (a device, a FIFO, a
// terminal) is opened and written in place.
class OutputFile {
 public:
  // Fails with the system's message when the file cannot be created or opened.
  static Result<OutputFile> open(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // Writes `bytes` as the whole content and closes the file; once only.
  // Fails with the system's message when not every byte reached the file.
  Result<void> write(std::string_view bytes);

 private:
  OutputFile(int fd, std::string target, std::string temporary, std::optional<struct stat> old);

  int fd_;
  // For a file replaced by renaming: where it goes, the temporary file, and
  // the old file's status when there was one.
  std::string target_;
  std::string temporary_;
  std::optional<struct stat> old_;
};

}  // namespace files
