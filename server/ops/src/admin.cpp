/*
 * Turns one parsed admin command into calls on the moderation store and a text to print. run_admin
 * picks the branch by kind: the listings fetch their records in one call and build a single
 * string, while takedown and resolve work through the IDs in order and stop at the first error.
 * Stored values pass through escape or field on their way into the output. A store error comes
 * back as a failed Result in place of the text gathered so far.
 */
#include "ops/admin.h"

#include <chrono>
#include <cstdio>

#include "core/terminal_text.h"
#include "ops/request_log.h"

namespace server {

namespace {

// Text that came from the public, as the moderator's terminal may show it.
std::string escape(std::string_view text) {
  return terminal_text::escape_controls(text);
}

// One "  label: value" line of a listing; the lines of a value that has
// several (a description keeps its line feeds) continue under its first, so
// a "Password:" line in it stays inside the report it belongs to.
std::string field(std::string_view label, std::string_view text) {
  const std::string head = "  " + std::string(label) + " ";
  std::string out = head;
  bool line_start = false;
  for (const char c : escape(text)) {
    // The indent waits for a character that is not a line feed, so blank lines stay empty and a
    // final line feed leaves no stray spaces. For "description:" it is 2 + 12 + 1 = 15 spaces.
    if (line_start && c != '\n') out.append(head.size(), ' ');
    out += c;
    line_start = c == '\n';
  }
  return out + "\n";
}

// Takes whole seconds since the Unix epoch, so the printed milliseconds are always .000.
std::string when(std::int64_t seconds) {
  return utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// `text` as one shell word.
std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds \' and reopens
  // it: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// How to open each reported note: its link with the reporter's password, as
// a command for the ordinary client pointed at this service.
std::string open_commands(const ReportRecord& report, std::string_view public_url) {
  const auto password = reported_password(report.description);
  // Tests for presence, not content: an empty password still gives commands, with links ending in
  // "#".
  if (!password) return "  open:        no password given; the notes cannot be read\n";
  std::string base(public_url);
  while (base.ends_with('/')) base.pop_back();
  // An address that is empty or only slashes leaves a placeholder for the moderator to replace.
  if (base.empty()) base = "https://SERVICE";
  std::string out;
  for (const auto& id : report.note_ids) {
    const std::string link = base + "/view/" + id + "#" + *password;
    out += "  open:        quorrel --server " + single_quoted(base) + " view " +
           escape(single_quoted(link)) + "\n";
  }
  return out;
}

Result<std::string> list_reports(ModerationStore& store, std::string_view public_url) {
  auto reports = store.open_reports();
  if (!reports) return fail(reports.error());
  if (reports->empty()) return std::string("No open reports.\n");
  std::string out;
  for (const auto& report : *reports) {
    out += "report " + escape(report.id) + "  " + when(report.created_at) + "\n";
    out += field("reason:     ", report.reason);
    out += "  notes:      ";
    for (const auto& id : report.note_ids) out += " " + escape(id);
    out += "\n";
    if (report.description) out += field("description:", *report.description);
    if (report.reporter_email) out += field("reporter:   ", *report.reporter_email);
    out += open_commands(report, public_url);
    out += "\n";
  }
  return out;
}

Result<std::string> list_messages(ModerationStore& store) {
  auto messages = store.contact_messages();
  if (!messages) return fail(messages.error());
  if (messages->empty()) return std::string("No contact messages.\n");
  std::string out;
  for (const auto& message : *messages) {
    out += "message " + escape(message.id) + "  " + when(message.created_at) + "\n";
    out += field("from:   ", message.name + " <" + message.email + ">");
    out += field("subject:", message.subject);
    out += field("message:", message.message) + "\n";
  }
  return out;
}

Result<std::string> take_down(const AdminCommand& command, ModerationStore& store,
                              std::int64_t now) {
  std::string out;
  for (const auto& id : command.ids) {
    // One store call per ID: if the third of five fails, two are already done, the last two are
    // never tried, and the error names the third.
    auto outcome = store.take_down(id, command.reason, now);
    if (!outcome) return fail(with_context("taking down " + escape(id), outcome.error()));
    switch (*outcome) {
      case TakedownOutcome::erased:
        out += escape(id) + ": erased; answers 410 from now on\n";
        break;
      case TakedownOutcome::already_gone:
        out += escape(id) + ": was already gone; answers 410 from now on\n";
        break;
      case TakedownOutcome::unknown:
        out += escape(id) + ": no such note (mistyped?); recorded, answers 410 from now on\n";
        break;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> reported_password(const std::optional<std::string>& description) {
  constexpr std::string_view kLabel = "Password: ";
  if (!description) return std::nullopt;
  std::string_view text = *description;
  if (text.starts_with(kLabel)) return std::string(text.substr(kLabel.size()));
  // The last match wins, so a similar line written earlier in the text loses to the one nearest
  // the end. In "Spam\n\nPassword: x" the match is at 4, and skipping 2 line feeds and the 10
  // characters of the label gives 16, where x stands.
  const auto at = text.rfind("\n\nPassword: ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at + 2 + kLabel.size()));
}

Result<std::string> run_admin(const AdminCommand& command, ModerationStore& store,
                              std::int64_t now) {
  switch (command.kind) {
    case AdminCommand::Kind::reports:
      return list_reports(store, command.public_url);
    case AdminCommand::Kind::messages:
      return list_messages(store);
    case AdminCommand::Kind::takedown:
      return take_down(command, store, now);
    case AdminCommand::Kind::resolve: {
      std::string out;
      for (const auto& id : command.ids) {
        auto resolved = store.resolve_report(id, now);
        if (!resolved) return fail(resolved.error());
        // False from the store is an error here, so resolving the same report twice fails the
        // second time.
        if (!*resolved) return fail("no open report " + escape(id));
        out += "report " + escape(id) + " resolved\n";
      }
      return out;
    }
    case AdminCommand::Kind::copy:
      break;  // needs two stores: the entry runs it
  }
  return fail("unknown admin command");
}

}  // namespace server
