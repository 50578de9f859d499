#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace files {

// The whole content of the file at `path`, as bytes; the error is the
// system's message for why it could not be opened or read.
Result<std::string> read_file(const std::string& path);

// Everything on standard input up to its end, as bytes.
Result<std::string> read_stdin();

// Everything on `fd` up to its end, read as input of unknown length: staged
// in `staging_size` bytes of reserved address space, then by doubling.
Result<std::string> read_unsized(int fd, std::size_t staging_size);

// Writes every byte to a file descriptor, retrying interrupted writes.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace files
