#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/http.h"

namespace commands {

// The outside world as a command sees it. The entry fills it with the
// process's streams and the network; tests fill it with their own, so every
// fault path of a command can be run and inspected in-process.
struct Context {
  // Makes the transport of the one ApiClient a command builds after its checks.
  std::function<std::unique_ptr<http::Transport>()> make_transport;
  // Reads standard input to its end, as bytes.
  std::function<Result<std::string>()> read_stdin;
  // Writes every byte to standard output; fails when not all of them went out.
  std::function<Result<void>(std::string_view)> write_stdout;
  // Standard error: warnings, notices and confirmations.
  std::ostream& err;
  // False when descriptor 1 was closed at start: a result printed there would
  // be lost, so commands whose result is a secret refuse before sending anything.
  bool stdout_open = true;
};

// The context of this process: libcurl, descriptors 0 and 1, and std::cerr.
// A standard stream that was closed at start (and is now held by /dev/null)
// fails as the closed descriptor would.
Context process_context(bool stdin_open, bool stdout_open);

}  // namespace commands
