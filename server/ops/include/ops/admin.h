#pragma once

// `quorrel-server admin`: what a moderator does with the reports and contact
// messages the service received, on the same database the service uses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/note_store.h"

namespace server {

// One admin subcommand as read from the command line.
struct AdminCommand {
  enum class Kind { reports, messages, takedown, resolve, copy };
  Kind kind = Kind::reports;
  std::vector<std::string> ids = {};  // note IDs (takedown) or one report ID (resolve)
  std::string reason = {};            // why the notes are taken down
  std::string public_url = {};        // reports: the service's address, as in its links
  std::string from = {};              // copy: the store read
  std::string to = {};                // copy: the store written
  bool force = false;                 // copy: even while `to` is open elsewhere
};

// The password a report carries in its description, as the client puts it
// there: after "Password: " at its start or after a blank line. Nothing when
// the reporter gave none.
std::optional<std::string> reported_password(const std::optional<std::string>& description);

// Runs `command` (any kind but copy) on `store` at time `now`; gives what
// to print. Text that came from the public (reasons, descriptions,
// messages) is printed with control characters escaped, so it cannot drive
// the moderator's terminal.
Result<std::string> run_admin(const AdminCommand& command, ModerationStore& store,
                              std::int64_t now);

}  // namespace server
