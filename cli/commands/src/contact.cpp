#include "commands/contact.h"

#include <optional>

#include "client/client.h"
#include "commands/message_marks.h"
#include "core/terminal_text.h"
#include "output.h"
#include "platform/unicode_text.h"

namespace commands::contact {

namespace {

// The first of the four values that is blank, as the message naming it.
std::optional<std::string_view> first_blank_message(const Args& args) {
  if (unicode_text::is_blank(args.name)) return "Name cannot be empty";
  if (unicode_text::is_blank(args.email)) return "Email cannot be empty";
  if (unicode_text::is_blank(args.subject)) return "Subject cannot be empty";
  if (unicode_text::is_blank(args.message)) return "Message cannot be empty";
  return std::nullopt;
}

}  // namespace

Result<void> execute(const Context& context, Args args, std::string_view server) {
  if (const auto blank = first_blank_message(args)) return fail(std::string(*blank));

  client::ApiClient api(server, context.make_transport());
  // The values go out as typed: the blank check above does not trim them.
  auto answer = api.contact({.name = std::move(args.name),
                             .email = std::move(args.email),
                             .subject = std::move(args.subject),
                             .message = std::move(args.message)});
  if (!answer) return fail(std::move(answer.error()));
  return print_result(context, "Contact message sent successfully!\nMessage: " +
                                   terminal_text::escape_controls(answer->message) + "\n");
}

}  // namespace commands::contact
