/*
 * Runs one moderation command against a note store and returns the text to show for it. run_admin
 * picks the work by the command's kind; the listings format what the store returns, while takedown
 * and resolve go through the given IDs in order. Stored text and IDs pass through printable()
 * before they reach the output. A store error ends the command and drops the text built so far,
 * but nothing here undoes what was done for earlier IDs.
 */
#include "admin.h"

#include <chrono>
#include <cstdio>

#include "request_log.h"

namespace server {

namespace {

std::string when(std::int64_t seconds) {
  return utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

Result<std::string> list_reports(NoteStore& store) {
  auto reports = store.open_reports();
  if (!reports) return fail(reports.error());
  if (reports->empty()) return std::string("No open reports.\n");
  std::string out;
  for (const auto& report : *reports) {
    out += "report " + printable(report.id) + "  " + when(report.created_at) + "\n";
    out += "  reason:      " + printable(report.reason) + "\n";
    // One space shorter than the other labels, because each ID brings its own leading space; the
    // first ID then lines up with the values above and below.
    out += "  notes:      ";
    for (const auto& id : report.note_ids) out += " " + printable(id);
    out += "\n";
    if (report.description) out += "  description: " + printable(*report.description) + "\n";
    if (report.reporter_email) out += "  reporter:    " + printable(*report.reporter_email) + "\n";
    out += "\n";
  }
  return out;
}

Result<std::string> list_messages(NoteStore& store) {
  auto messages = store.contact_messages();
  if (!messages) return fail(messages.error());
  if (messages->empty()) return std::string("No contact messages.\n");
  std::string out;
  for (const auto& message : *messages) {
    out += "message " + printable(message.id) + "  " + when(message.created_at) + "\n";
    out += "  from:    " + printable(message.name) + " <" + printable(message.email) + ">\n";
    out += "  subject: " + printable(message.subject) + "\n";
    out += "  message: " + printable(message.message) + "\n\n";
  }
  return out;
}

Result<std::string> take_down(const AdminCommand& command, NoteStore& store, std::int64_t now) {
  std::string out;
  for (const auto& id : command.ids) {
    auto outcome = store.take_down(id, command.reason, now);
    if (!outcome) return fail(with_context("taking down " + printable(id), outcome.error()));
    switch (*outcome) {
      case TakedownOutcome::erased:
        out += printable(id) + ": erased; answers 410 from now on\n";
        break;
      case TakedownOutcome::already_gone:
        out += printable(id) + ": was already gone; answers 410 from now on\n";
        break;
      case TakedownOutcome::unknown:
        out += printable(id) + ": no such note (mistyped?); recorded, answers 410 from now on\n";
        break;
    }
  }
  return out;
}

}  // namespace

// Escapes control bytes as \xNN, line breaks included, so a stored field cannot start a line of
// its own in a listing. The backslash is escaped as well: a typed "\x1b" comes out as "\x5cx1b"
// and cannot be confused with a real escape byte. Other bytes from 0x80 up pass unchanged, which
// keeps UTF-8 letters readable.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // U+0080 to U+009F (0xC2 0x80-0x9F) are the 8-bit control codes some
    // terminals obey: both of their bytes are escaped.
    const bool c1_lead = byte == 0xc2 && i + 1 < text.size() &&
                         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (byte < 0x20 || byte == 0x7f || c == '\\' || c1_lead) {
      // Holds a backslash, an x, two hex digits and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
      if (c1_lead) {
        // The increment consumes the second byte here. Left to the next round it would be copied
        // raw, since a lone 0x85, say, passes the test above.
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[++i]));
        out += escaped;
      }
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> run_admin(const AdminCommand& command, NoteStore& store, std::int64_t now) {
  switch (command.kind) {
    case AdminCommand::Kind::reports:
      return list_reports(store);
    case AdminCommand::Kind::messages:
      return list_messages(store);
    case AdminCommand::Kind::takedown:
      return take_down(command, store, now);
    case AdminCommand::Kind::resolve: {
      std::string out;
      for (const auto& id : command.ids) {
        auto resolved = store.resolve_report(id, now);
        if (!resolved) return fail(resolved.error());
        // An ID without an open report is an error and stops the run; the IDs before it stay
        // resolved, and those after it are not tried.
        if (!*resolved) return fail("no open report " + printable(id));
        out += "report " + printable(id) + " resolved\n";
      }
      return out;
    }
  }
  return fail("unknown admin command");
}

}  // namespace server
