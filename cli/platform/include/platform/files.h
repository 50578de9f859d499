#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace files {

// The whole content of the file at `path`, as bytes; the error is the
// system's message for why it could not be opened or read.
Result<std::string> read_file(const std::string& path);

// Everything on standard input up to its end, as bytes.
Result<std::string> read_stdin();

// Writes every byte to a file descriptor, retrying interrupted writes.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace files
