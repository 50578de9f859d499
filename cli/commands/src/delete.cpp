/*
 * Deletes one note on the configured server. The argument yields a note ID and perhaps a fragment;
 * the token comes from the flag or that fragment, and without one the command fails before a
 * client is made. The success line goes to the error stream, not to standard output.
 */
#include "commands/delete.h"

#include "build_config.h"
#include "client/client.h"
#include "links/note_link.h"
#include "note_argument.h"
#include "url/redaction.h"

namespace commands::delete_ {

Result<void> execute(const Context& context, Args args, std::string_view server) {
  auto ref = read_note_argument(args.id);
  if (!ref) return fail(std::move(ref.error()));
  std::optional<std::string> link_token;
  // Without a fragment link_token stays empty, so only the flag can supply the token.
  if (ref->fragment) link_token = note_link::fragment_token(*ref->fragment);
  note_link::warn_server_mismatch(context.err, ref->url_server, redact_password(server), "",
                                  "   The note will be deleted from: ");
  const auto token =
      note_link::prefer_flag(context.err, std::move(args.token), std::move(link_token),
                             "Note: Using token from --token flag, ignoring URL fragment token");
  if (!token) {
    return fail(
        std::string("Deletion token required. Provide via --token flag or include in URL fragment "
                    "(e.g., ") +
        kDefaultServer + "/view/abc123#password||token)");
  }

  client::ApiClient api(server, context.make_transport());
  auto deleted = api.delete_note(ref->note_id, *token);
  if (!deleted) return fail(std::move(deleted.error()));
  context.err << "Note '" << ref->note_id << "' has been deleted successfully.\n" << std::flush;
  return {};
}

}  // namespace commands::delete_
