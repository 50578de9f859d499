#include "commands/context.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "core/os_error.h"
#include "platform/files.h"

namespace commands {

Context process_context(bool stdin_open, bool stdout_open) {
  return Context{
      .make_transport = [] { return http::make_curl_transport(); },
      .read_stdin = [stdin_open]() -> Result<std::string> {
        if (!stdin_open) return fail(os_error_with_number(EBADF));
        return files::read_stdin();
      },
      .write_stdout = [](std::string_view bytes) { return files::write_all(STDOUT_FILENO, bytes); },
      .err = std::cerr,
      .stdout_open = stdout_open,
  };
}

}  // namespace commands
