#pragma once

// The service's command line as data: the options of the service itself and
// the `admin` subcommands. --help, the manual page and the option parsing
// all read this one definition.

#include "args/args.h"

namespace server {

// `quorrel-server [OPTIONS]`: the service.
const args::Program& serve_command_line();

// `quorrel-server admin [--db DB] <COMMAND>`: moderation on the service's database.
const args::Program& admin_command_line();

}  // namespace server
