#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.h"

namespace {

// Writes `text` to `stream`; a failed write changes nothing about the exit status.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// Parses the command line, runs one command and turns its result into the exit
// status: 0 on success, 1 with the error report on failure. Help, version and
// usage errors end here too, with the status the parser chose.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = parse_cli(arguments);
  if (const auto* exit = std::get_if<args::Exit>(&parsed)) {
    write(exit->stream == args::Stream::kOut ? stdout : stderr, exit->text);
    return exit->status;
  }
  const Result<void> result = dispatch(std::move(std::get<Cli>(parsed)));
  if (result) return 0;
  write(stderr, format_report(result.error()));
  return 1;
}
