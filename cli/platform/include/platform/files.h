#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace files {

// The whole content of the file at `path`, as bytes; the error is the
// system's message for why it could not be opened or read.
Result<std::string> read_file(const std::string& path);

// Everything on standard input up to its end, as bytes.
Result<std::string> read_stdin();

// The step at which writing a file failed.
enum class WriteStage { create, write };

// Why writing a file failed: the step, and the system's message as the error.
struct WriteFailure {
  WriteStage stage;
  Error error;
};

// Creates or truncates `path` (mode 0666 before the umask) and writes every
// byte of `bytes` to it; the file is closed before this returns.
std::expected<void, WriteFailure> write_file(const std::string& path, std::string_view bytes);

// Writes every byte to a file descriptor, retrying interrupted writes.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace files
