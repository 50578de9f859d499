#pragma once

#include <string>
#include <string_view>

#include "args/args.h"
#include "core/error.h"

// The service's manual, with its synopsis and option lists taken from the
// service's own command-line definition, so options added later appear in
// it without anyone editing the page.
namespace gen {

// Fills `page`: @VERSION@ and @DATE@ inline, @SYNOPSIS@ with the usage lines
// of `serve` and of each `admin` subcommand, @OPTIONS@ with the options of
// `serve` followed by a subsection for `admin`: its options and subcommands.
Result<std::string> server_man_page(const args::Program& serve, const args::Program& admin,
                                    std::string_view page, std::string_view version,
                                    std::string_view date);

}  // namespace gen
