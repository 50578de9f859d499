#pragma once

// `quorrel-server admin`: what a moderator does with the reports and contact
// messages the service received, on the same database the service uses.

#include <cstdint>
#include <string>
#include <vector>

#include "store/note_store.h"

namespace server {

// One admin subcommand as read from the command line.
struct AdminCommand {
  enum class Kind { reports, messages, takedown, resolve };
  Kind kind = Kind::reports;
  std::vector<std::string> ids = {};  // note IDs (takedown) or one report ID (resolve)
  std::string reason = {};            // why the notes are taken down
};

// Runs `command` on `store` at time `now`; gives what to print. Text that
// came from the public (reasons, descriptions, messages) is printed with
// control characters escaped, so it cannot drive the moderator's terminal.
Result<std::string> run_admin(const AdminCommand& command, NoteStore& store, std::int64_t now);

}  // namespace server
