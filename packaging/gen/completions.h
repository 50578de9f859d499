#pragma once

#include <string>

#include "command_model.h"

// Shell completion scripts for the client, written from its command-line
// definition: subcommands, every option, the fixed value sets and file names
// where an option takes a file.
namespace gen {

// A bash script defining _<program> and registering it with `complete -F`.
std::string bash_completion(const Model& model);

// A zsh script for fpath, starting with #compdef; also works when sourced.
std::string zsh_completion(const Model& model);

// A fish script of `complete` lines for vendor_completions.d.
std::string fish_completion(const Model& model);

}  // namespace gen
