// quorrel-gen: writes the manual pages and shell completion scripts at build
// time from the programs' own command-line definitions.
//
//   quorrel-gen client-man TEMPLATE OUTPUT DATE
//   quorrel-gen server-man TEMPLATE OUTPUT DATE   (in a build with the service)
//   quorrel-gen bash|zsh|fish OUTPUT
//   quorrel-gen server-bash|server-zsh|server-fish OUTPUT   (in a build with the service)

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/cli.h"
#include "client_man.h"
#include "command_model.h"
#include "completions.h"
#include "platform/files.h"
#include "server_man.h"
#ifdef QUORREL_GEN_SERVER
#include "command_line.h"
#endif

namespace {

// Opening, writing and closing all leave their failures in the stream's state, so one test after
// the close covers the three. The old file is truncated first, so a failed write can leave a
// partial one behind.
Result<void> write_output(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test because buffered text may reach the disk only here; testing earlier
  // would miss a disk that fills up at the last flush.
  out.close();
  if (!out) return fail("cannot write " + path);
  return {};
}

// Puts the path in front of the reader's own error, so that run can pass the error on unchanged.
Result<std::string> read_input(const std::string& path) {
  auto text = files::read_file(path);
  if (!text) return fail(with_context("cannot read " + path, std::move(text.error())));
  return text;
}

// Picks the mode by its first word together with the exact argument count, and a mismatch in
// either falls through to the usage error. "bash" without OUTPUT has size 1, for example, so it
// matches no block.
Result<void> run(const std::vector<std::string>& args) {
  const std::string what = args.empty() ? "" : args[0];
  const gen::Model model = gen::model_of(command_line());
  if (what == "client-man" && args.size() == 4) {
    auto page = read_input(args[1]);
    if (!page) return fail(std::move(page.error()));
    auto man = gen::client_man_page(model, *page, kVersion, args[3]);
    // Errors from filling the page concern the template, so they are reported under its path, not
    // under the output's. Nothing has been written by then.
    if (!man) return fail(with_context(args[1], std::move(man.error())));
    return write_output(args[2], *man);
  }
#ifdef QUORREL_GEN_SERVER
  if (what == "server-man" && args.size() == 4) {
    auto page = read_input(args[1]);
    if (!page) return fail(std::move(page.error()));
    auto man = gen::server_man_page(server::serve_command_line(), server::admin_command_line(),
                                    *page, kVersion, args[3]);
    if (!man) return fail(with_context(args[1], std::move(man.error())));
    return write_output(args[2], *man);
  }
  // An unknown word such as "server-ksh" leaves this block without returning; the names compared
  // further down have no prefix, so it ends at the usage error.
  if (what.starts_with("server-") && args.size() == 2) {
    const gen::Model server =
        gen::server_model_of(server::serve_command_line(), server::admin_command_line());
    if (what == "server-bash") return write_output(args[1], gen::bash_completion(server));
    if (what == "server-zsh") return write_output(args[1], gen::zsh_completion(server));
    if (what == "server-fish") return write_output(args[1], gen::fish_completion(server));
  }
#endif
  if (args.size() == 2) {
    if (what == "bash") return write_output(args[1], gen::bash_completion(model));
    if (what == "zsh") return write_output(args[1], gen::zsh_completion(model));
    if (what == "fish") return write_output(args[1], gen::fish_completion(model));
  }
  return fail(
      "usage: quorrel-gen client-man TEMPLATE OUTPUT DATE | server-man TEMPLATE OUTPUT DATE | "
      "[server-]bash|zsh|fish OUTPUT");
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own name is dropped here, which makes args[0] the mode in run.
  const Result<void> result = run(std::vector<std::string>(argv + 1, argv + argc));
  if (result) return 0;
  const std::string report = "quorrel-gen: " + format_report(result.error());
  std::fputs(report.c_str(), stderr);
  // The nonzero status tells the calling build step that the output was not produced.
  return 1;
}
