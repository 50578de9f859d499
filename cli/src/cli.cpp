/*
 * Turns a command line into a typed command and runs it. command_line() is the table of
 * subcommands and options; parse_cli() gives it to args::parse and passes the matches to to_cli(),
 * which fills the Cli that dispatch() then visits. The ids in the table are the keys that to_cli()
 * and value_hint() look up, so the three must change together. Parsing ends in either a Cli or an
 * args::Exit holding the text and status to end with.
 */
#include "cli/cli.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "args/args_text.h"
#include "build_config.h"
#include "commands/message_marks.h"
#include "core/protocol.h"
#include "core/terminal_text.h"

namespace {

constexpr bool kRequired = true;

// A help text that shows an example link on the built-in default server.
std::string with_example_link(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + kDefaultServer + std::string(suffix);
}

// Reads the text values a parse must hold, remembering the first one that is missing.
class RequiredValues {
 public:
  // Keeps references only, so both arguments must outlive this object.
  RequiredValues(const args::Program& program, const args::Matches& matches)
      : program_(program), matches_(matches) {}

  // A missing value yields an empty string so that the caller can go on building its command;
  // failure() has to be checked before that command is used.
  std::string take(std::string_view id) {
    auto value = matches_.text(id);
    // Only the first miss is kept; later ones leave failure_ as it is.
    if (!value && !failure_) {
      failure_ =
          args::usage_error(program_, matches_,
                            "the following required argument was not provided: " + std::string(id));
    }
    return std::move(value).value_or(std::string{});
  }

  const std::optional<args::Exit>& failure() const { return failure_; }

 private:
  const args::Program& program_;
  const args::Matches& matches_;
  std::optional<args::Exit> failure_;
};

// "0" (none: never expires, unlimited views) followed by each allowed value.
template <class T, std::size_t N>
std::vector<std::string> zero_and(const std::array<T, N>& values) {
  std::vector<std::string> texts{"0"};
  for (T value : values) texts.push_back(std::to_string(value));
  return texts;
}

}  // namespace

// An option's id, not its flag, is what the rest of the code uses: `content_type` belongs to
// --content-type. Ids and short letters are scoped to their subcommand, so -e is the expiry for
// create and the email for report and contact. Defaults are given as text even for the number
// options, just as a typed value would be.
args::Program command_line() {
  using args::Positional;
  using args::ValueType;
  return args::Program{
      "quorrel",
      kVersion,
      "CLI for Quorrel - Share encrypted notes",
      {{"server", '\0', "server", "SERVER", "Server URL", kDefaultServer}},
      {
          {"create",
           "Create a new encrypted note",
           {
               {"file", 'f', "file", "FILE", "Read content from file"},
               {"content_type", 't', "content-type", "CONTENT_TYPE",
                "Content type: markdown or plaintext", "markdown"},
               {"expires", 'e', "expires", "EXPIRES", "Expiry in days (0 for never, 1, 3, 7, 30)",
                "7", false, ValueType::kU32},
               {"max_views", 'm', "max-views", "MAX_VIEWS",
                "Max view count (0 for unlimited, 1, 3, 5)", "0", false, ValueType::kI32},
               {"password", 'p', "password", "PASSWORD",
                "Use a specific password instead of generating one"},
               {"output", 'o', "output", "OUTPUT", "Output format: text or json", "text"},
           },
           Positional{"content", "CONTENT",
                      "Content to encrypt (reads from stdin if not provided)"}},
          {"view",
           "View an encrypted note",
           {
               {"password", 'p', "password", "PASSWORD",
                "Password to decrypt the note (optional if provided in URL fragment)"},
               {"output", 'o', "output", "OUTPUT", "Output decrypted content to file"},
           },
           Positional{
               "id", "ID",
               with_example_link("Note ID or full URL (e.g., abc123 or ", "/view/abc123#password)"),
               kRequired}},
          {"report",
           "Report abuse",
           {
               {"reason", 'r', "reason", "REASON", "Reason for the report", std::nullopt,
                kRequired},
               {"description", 'd', "description", "DESCRIPTION", "Detailed description"},
               {"email", 'e', "email", "EMAIL", "Your email (optional)"},
               {"password", 'p', "password", "PASSWORD",
                "Password to decrypt the note (highly recommended for verification)"},
           },
           Positional{"note_ids", "NOTE_IDS",
                      with_example_link("Note IDs or URLs to report (e.g., abc123 or ",
                                        "/view/abc123#password)"),
                      false, true}},
          {"delete",
           "Delete a note using its deletion token",
           {
               {"token", 't', "token", "TOKEN",
                "Deletion token (obtained when the note was created)"},
           },
           Positional{"id", "ID",
                      with_example_link("Note ID or full URL (e.g., abc123 or ",
                                        "/view/abc123#password||token)"),
                      kRequired}},
          {"contact",
           "Send a contact form message",
           {
               {"name", 'n', "name", "NAME", "Your name", std::nullopt, kRequired},
               {"email", 'e', "email", "EMAIL", "Your email", std::nullopt, kRequired},
               {"subject", 's', "subject", "SUBJECT", "Subject", std::nullopt, kRequired},
               {"message", 'm', "message", "MESSAGE", "Message", std::nullopt, kRequired},
           }},
      }};
}

// The command matters as much as the id: `output` names a format for create but a file for view.
// Pairs not listed get an empty hint.
ValueHint value_hint(std::string_view command, std::string_view option_id) {
  // The values create accepts; its own checks decide, these only suggest.
  if (command == "create") {
    if (option_id == "file") return {{}, true};
    if (option_id == "content_type") return {{"markdown", "plaintext"}};
    // An array of 1, 3 and 7 would give the texts 0, 1, 3 and 7.
    if (option_id == "expires") return {zero_and(protocol::kExpiryDays)};
    if (option_id == "max_views") return {zero_and(protocol::kViewLimits)};
    if (option_id == "output") return {{"text", "json"}};
  }
  if (command == "view" && option_id == "output") return {{}, true};
  return {};
}

std::variant<Cli, args::Exit> to_cli(const args::Program& program, const args::Matches& matches) {
  // args::parse reports a lacking subcommand in its own words; this guard is for matches that
  // reach to_cli() directly.
  if (!matches.command) {
    return args::usage_error(program, matches, "a subcommand is required but one was not provided");
  }
  const std::string& name = *matches.command;
  RequiredValues required(program, matches);
  // Braced initialisers evaluate in order, so the first missing field is the one named.
  CliCommand command;
  if (name == "create") {
    // Optional fields go straight through, absent or not; only the texts that must be there go
    // through take(). If content_type and output are both missing, content_type is named.
    command = CliCommand::Create{matches.text("content"),       matches.text("file"),
                                 required.take("content_type"), matches.u32("expires"),
                                 matches.i32("max_views"),      matches.text("password"),
                                 required.take("output")};
  } else if (name == "view") {
    command =
        CliCommand::View{required.take("id"), matches.text("password"), matches.text("output")};
  } else if (name == "report") {
    command = CliCommand::Report{matches.list("note_ids"), required.take("reason"),
                                 matches.text("description"), matches.text("email"),
                                 matches.text("password")};
  } else if (name == "delete") {
    // The token may be absent here, since the id can be a link that carries it after `||`.
    command = CliCommand::Delete{required.take("id"), matches.text("token")};
  } else if (name == "contact") {
    command = CliCommand::Contact{required.take("name"), required.take("email"),
                                  required.take("subject"), required.take("message")};
  } else {
    return args::usage_error(program, matches, "the subcommand '" + name + "' wasn't recognized");
  }
  // Taken last, so a missing server is reported only when the command's own required texts are
  // complete.
  std::string server = required.take("server");
  // Checked before a Cli is returned, because a failed take() has left an empty string in
  // `command` or `server`.
  if (required.failure()) return *required.failure();
  return Cli{std::move(command), std::move(server)};
}

std::variant<Cli, args::Exit> parse_cli(std::span<const std::string> argv) {
  const args::Program program = command_line();
  args::Outcome outcome = args::parse(program, argv);
  // --help ends here with status 0 and a usage error with status 2; neither reaches to_cli().
  if (auto* exit = std::get_if<args::Exit>(&outcome)) return std::move(*exit);
  return to_cli(program, std::get<args::Matches>(outcome));
}

// Takes the Cli by value so that the command's values can be moved on to execute(); cli.server is
// passed in place and lives until the call returns.
Result<void> dispatch(Cli cli, const commands::Context& context) {
  // Each Args type lives beside its command's execute, so the call finds it by argument type.
  return std::visit([&](auto& values) { return execute(context, std::move(values), cli.server); },
                    cli.command);
}

std::string report_text(const Error& error) {
  return terminal_text::escape_controls(format_report(error));
}
