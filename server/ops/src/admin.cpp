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

std::string when(std::int64_t seconds) {
  return utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

Result<std::string> list_reports(NoteStore& store) {
  auto reports = store.open_reports();
  if (!reports) return fail(reports.error());
  if (reports->empty()) return std::string("No open reports.\n");
  std::string out;
  for (const auto& report : *reports) {
    out += "report " + escape(report.id) + "  " + when(report.created_at) + "\n";
    out += "  reason:      " + escape(report.reason) + "\n";
    out += "  notes:      ";
    for (const auto& id : report.note_ids) out += " " + escape(id);
    out += "\n";
    if (report.description) out += "  description: " + escape(*report.description) + "\n";
    if (report.reporter_email) out += "  reporter:    " + escape(*report.reporter_email) + "\n";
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
    out += "message " + escape(message.id) + "  " + when(message.created_at) + "\n";
    out += "  from:    " + escape(message.name) + " <" + escape(message.email) + ">\n";
    out += "  subject: " + escape(message.subject) + "\n";
    out += "  message: " + escape(message.message) + "\n\n";
  }
  return out;
}

Result<std::string> take_down(const AdminCommand& command, NoteStore& store, std::int64_t now) {
  std::string out;
  for (const auto& id : command.ids) {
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
        if (!*resolved) return fail("no open report " + escape(id));
        out += "report " + escape(id) + " resolved\n";
      }
      return out;
    }
  }
  return fail("unknown admin command");
}

}  // namespace server
