#pragma once

#include <string>
#include <string_view>

#include "command_model.h"

// Shell completion scripts for the client, written from its command-line
// definition: subcommands, every option, the fixed value sets and file names
// where an option takes a file.
namespace gen {

// `text` in single quotes as bash and zsh read them: a quote inside becomes '\''.
inline std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A bash script defining _<program> and registering it with `complete -F`.
std::string bash_completion(const Model& model);

// A zsh script for fpath, starting with #compdef; also works when sourced.
std::string zsh_completion(const Model& model);

// A fish script of `complete` lines for vendor_completions.d.
std::string fish_completion(const Model& model);

}  // namespace gen
