/*
 * Sends one abuse report about one or more notes. Arguments are checked and parsed first, so a bad
 * one ends the command before any request. A password from the flag or from the first link with a
 * fragment is then folded into the description, since the request is built from IDs, reason,
 * description and email alone. Warnings go to the error stream, and the service's answer goes to
 * standard output.
 */
#include "commands/report.h"

#include <ostream>
#include <sstream>

#include "client/client.h"
#include "commands/message_marks.h"
#include "core/terminal_text.h"
#include "links/note_link.h"
#include "models/models.h"
#include "output.h"
#include "platform/unicode_text.h"
#include "url/redaction.h"

namespace commands::report {

namespace {

// What the note arguments of a report say: the IDs, in order, and the
// fragment of the first argument that has one.
struct ReportedNotes {
  std::vector<std::string> note_ids;
  std::optional<std::string> link_password;
};

Result<ReportedNotes> read_note_arguments(std::ostream& err,
                                          const std::vector<std::string>& arguments,
                                          std::string_view server) {
  ReportedNotes notes;
  // Only the first differing server is worth a warning; later ones would
  // repeat the same message about the same --server value.
  bool warned = false;
  for (const auto& argument : arguments) {
    auto ref = note_link::parse_note_ref(argument);
    // One argument that does not parse fails the whole report, so it is not sent for only some of
    // the notes.
    if (!ref) return fail(std::move(ref.error().message));
    notes.note_ids.push_back(std::move(ref->note_id));
    if (!warned) {
      // The warning goes to a local stream first, because text in that stream is how the loop
      // learns that a warning was given.
      std::ostringstream warning;
      note_link::warn_server_mismatch(warning, ref->url_server, redact_password(server),
                                      kWarningSign, "   The report will be submitted to: ");
      warned = !warning.str().empty();
      err << warning.str() << std::flush;
    }
    // Later fragments are ignored: of two links ending in "#a" and "#b", only "a" is kept.
    if (!notes.link_password && ref->fragment) notes.link_password = std::move(ref->fragment);
  }
  return notes;
}

std::optional<std::string> description_to_send(std::optional<std::string> description,
                                               const std::optional<std::string>& password) {
  // Description "spam" with password "pw" becomes "spam", an empty line and "Password: pw"; a
  // password alone sends just its own line.
  if (!password) return description;
  const std::string password_line = "Password: " + *password;
  if (!description) return password_line;
  return *description + "\n\n" + password_line;
}

}  // namespace

Result<void> execute(const Context& context, Args args, std::string_view server) {
  if (args.note_ids.empty()) return fail("At least one note ID must be provided");
  if (unicode_text::is_blank(args.reason)) return fail("Reason cannot be empty");
  auto notes = read_note_arguments(context.err, args.note_ids, server);
  if (!notes) return fail(std::move(notes.error()));

  const auto password = note_link::prefer_flag(
      context.err, std::move(args.password), std::move(notes->link_password), kPasswordFlagNotice);
  // A missing password only warns; the report is still sent.
  if (!password) {
    context.err << kWarningSign
                << "WARNING: No password provided. Reports without passwords make it nearly "
                   "impossible\n"
                   "   for moderators to verify the content. Consider including --password for "
                   "faster\n"
                   "   processing of your report.\n\n"
                << std::flush;
  }

  client::ApiClient api(server, context.make_transport());
  models::AbuseReportRequest request{std::move(notes->note_ids), std::move(args.reason),
                                     description_to_send(std::move(args.description), password),
                                     std::move(args.email)};
  auto response = api.report_abuse(request);
  if (!response) return fail(std::move(response.error()));
  // The service's words reach the terminal with any control characters made visible.
  return print_result(
      context, std::string(kCheckMark) + "Abuse report submitted successfully!\n" +
                   "  Report ID: " + terminal_text::escape_controls(response->id) +
                   "\n  Message: " + terminal_text::escape_controls(response->message) + "\n");
}

}  // namespace commands::report
