#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.h"
#include "commands/context.h"
#include "platform/temporary_files.h"
#include "process_guard.h"

namespace {

// Writes `text` to `stream`; a failed write changes nothing about the exit status.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

constexpr std::string_view kOutOfMemoryReport = "Error: out of memory\n";

// Allocation failure anywhere, on any thread and inside code that may not
// throw, ends the run as one error report with status 1 rather than an abort.
// Nothing is allocated on the way out, and no destructor runs: a temporary
// output file is removed here.
[[noreturn]] void out_of_memory() {
  files::remove_temporary_files();
  [[maybe_unused]] const auto written =
      ::write(STDERR_FILENO, kOutOfMemoryReport.data(), kOutOfMemoryReport.size());
  _exit(1);
}

int run(int argc, char** argv, const commands::Context& context) {
  const std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = parse_cli(arguments);
  if (const auto* exit = std::get_if<args::Exit>(&parsed)) {
    write(exit->stream == args::Stream::kOut ? stdout : stderr, exit->text);
    return exit->status;
  }
  const Result<void> result = dispatch(std::move(std::get<Cli>(parsed)), context);
  if (result) return 0;
  write(stderr, report_text(result.error()));
  return 1;
}

}  // namespace

// Parses the command line, runs one command and turns its result into the exit
// status: 0 on success, 1 with the error report on failure. Help, version and
// usage errors end here too, with the status the parser chose.
int main(int argc, char** argv) {
  // Before any secret is read.
  forbid_core_dumps();
  const StandardStreams streams = reserve_standard_streams();
  std::set_new_handler(out_of_memory);
  // A stopping signal still ends the run by that signal, but not before the
  // temporary file of `view --output` is removed.
  files::remove_temporary_files_on_stop_signals();
  try {
    return run(argc, argv, commands::process_context(streams.in, streams.out));
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}
