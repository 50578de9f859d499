#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace files {

// The step at which writing a file failed.
enum class WriteStage { create, write };

// Why writing a file failed: the step, and the system's message as the error.
struct WriteFailure {
  WriteStage stage;
  Error error;
};

// Writes `bytes` as the whole content of `path`, all or nothing.
// A regular file, or a path where nothing exists yet, gets a temporary file
// in the same directory (reached through any symbolic links), synced and then
// renamed over it: a failure at any step leaves the old content and removes
// the temporary file. A replaced file keeps its mode (and, where allowed, its
// owner); a new one gets mode 0600, since the bytes are a decrypted secret.
// Anything else (a device, a FIFO, a terminal) is opened and written in place.
std::expected<void, WriteFailure> write_file(const std::string& path, std::string_view bytes);

}  // namespace files
