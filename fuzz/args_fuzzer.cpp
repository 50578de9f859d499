// The command-line parser with the program's own definition. The input is
// split at NUL bytes into the arguments, argv[0] first. Every exit must be
// well formed; every successful parse must hold only the chosen command's
// arguments with their declared types, its required ones and defaults, must
// convert to the program's command line, and must come out the same when its
// values are given again in other spellings.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args/args.h"
#include "cli/cli.h"
#include "core/utf8.h"
#include "fuzz_check.h"

namespace {

// The input's NUL-separated pieces.
std::vector<std::string> split_arguments(std::string_view input) {
  std::vector<std::string> argv(1);
  for (const char c : input) {
    if (c == '\0') {
      argv.emplace_back();
    } else {
      argv.back() += c;
    }
  }
  return argv;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) out += "[" + arg + "] ";
  return out;
}

void check_exit(const args::Exit& exit, const std::vector<std::string>& argv) {
  const bool help_or_version = exit.status == 0 && exit.stream == args::Stream::kOut;
  const bool usage = exit.status == 2 && exit.stream == args::Stream::kErr;
  fuzz::require(help_or_version || usage, "an exit is help or version, or a usage error",
                joined(argv));
  fuzz::require(exit.text.ends_with('\n'), "an exit's text ends with a line feed", exit.text);
  fuzz::require(utf8::is_valid(exit.text), "an exit's text is UTF-8", exit.text);
  if (usage && argv.size() > 1) {
    fuzz::require(exit.text.starts_with("error: "), "a usage error says so", exit.text);
  }
}

// The option of `command` whose id is `id`, or else the global one unless
// `global` is false; null when there is none.
const args::Option* find_option(const args::Program& program, const args::Command& command,
                                std::string_view id, bool global = true) {
  for (const auto* options : {&command.options, &program.global_options}) {
    for (const auto& option : *options) {
      if (option.id == id) return &option;
    }
    if (!global) break;
  }
  return nullptr;
}

bool value_has_type(const args::Value& value, args::ValueType type) {
  switch (type) {
    case args::ValueType::kText:
      return std::holds_alternative<std::string>(value) &&
             utf8::is_valid(std::get<std::string>(value));
    case args::ValueType::kU32:
      return std::holds_alternative<std::uint32_t>(value);
    case args::ValueType::kI32:
      return std::holds_alternative<std::int32_t>(value);
  }
  return false;
}

// The text an option's value was given as.
std::string value_text(const args::Value& value) {
  if (const auto* u32 = std::get_if<std::uint32_t>(&value)) return std::to_string(*u32);
  if (const auto* i32 = std::get_if<std::int32_t>(&value)) return std::to_string(*i32);
  return std::get<std::string>(value);
}

// An argument the parser would take as an option rather than as a value.
bool looks_like_option(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-';
}

// `matches` as arguments in one of two spellings: every option as
// "--name=value", then "--" and the positional values; or the global option
// before the subcommand name, short names where there are, values as the
// next argument where they can be, and "--" only when a positional needs it.
std::vector<std::string> respelled(const args::Program& program, const args::Command& command,
                                   const args::Matches& matches, bool canonical) {
  std::vector<std::string> before = {"quorrel"}, after = {command.name}, positionals;
  for (const auto& [id, value] : matches.values) {
    if (command.positional && id == command.positional->id) {
      if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        positionals = *list;
      } else {
        positionals = {std::get<std::string>(value)};
      }
      continue;
    }
    const args::Option* option = find_option(program, command, id);
    const std::string text = value_text(value);
    auto& out = !canonical && option != find_option(program, command, id, false) ? before : after;
    if (canonical) {
      out.push_back("--" + option->long_name + "=" + text);
      continue;
    }
    out.push_back(option->short_name != '\0' ? std::string{'-', option->short_name}
                                             : "--" + option->long_name);
    if (text.empty() || looks_like_option(text)) {
      out.back() += "=" + text;
    } else if (option->short_name != '\0' && !text.starts_with('=') && text.size() % 2 == 0) {
      out.back() += text;  // attached directly, as "-pvalue"
    } else {
      out.push_back(text);
    }
  }
  if (canonical || std::any_of(positionals.begin(), positionals.end(),
                               [](const auto& text) { return looks_like_option(text); })) {
    after.emplace_back("--");
  }
  before.insert(before.end(), after.begin(), after.end());
  before.insert(before.end(), positionals.begin(), positionals.end());
  return before;
}

void check_matches(const args::Program& program, const args::Matches& matches,
                   const std::vector<std::string>& argv) {
  fuzz::require(matches.command.has_value(), "a parse names its command", joined(argv));
  const args::Command* command = args::find_command(program, *matches.command);
  fuzz::require(command != nullptr && command != &args::help_command(),
                "the command is one of the program's", *matches.command);

  for (const auto& [id, value] : matches.values) {
    if (command->positional && id == command->positional->id) {
      const auto* list = std::get_if<std::vector<std::string>>(&value);
      const bool ok = command->positional->multiple
                          ? list != nullptr && !list->empty() &&
                                std::all_of(list->begin(), list->end(),
                                            [](const auto& text) { return utf8::is_valid(text); })
                          : value_has_type(value, args::ValueType::kText);
      fuzz::require(ok, "a positional value has its declared form", id);
      continue;
    }
    const args::Option* option = find_option(program, *command, id);
    fuzz::require(option != nullptr, "every value belongs to the command", id);
    fuzz::require(value_has_type(value, option->type), "every value has its declared type", id);
  }
  for (const auto* options : {&command->options, &program.global_options}) {
    for (const auto& option : *options) {
      fuzz::require(
          !(option.required || option.default_value) || matches.values.contains(option.id),
          "required options and defaults are present", option.id);
    }
  }
  if (command->positional && command->positional->required) {
    fuzz::require(matches.values.contains(command->positional->id),
                  "a required positional is present", joined(argv));
  }

  const auto cli = to_cli(program, matches);
  fuzz::require(std::holds_alternative<Cli>(cli), "a parse converts to the command line",
                joined(argv));

  for (const bool canonical : {true, false}) {
    const auto spelled = respelled(program, *command, matches, canonical);
    const auto again = args::parse(program, spelled);
    const auto* same = std::get_if<args::Matches>(&again);
    fuzz::require(
        same != nullptr && same->command == matches.command && same->values == matches.values,
        "the values given again in another spelling parse the same", joined(spelled));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const args::Program program = command_line();
  const auto argv = split_arguments(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto outcome = args::parse(program, argv);
  if (const auto* exit = std::get_if<args::Exit>(&outcome)) {
    check_exit(*exit, argv);
  } else {
    check_matches(program, std::get<args::Matches>(outcome), argv);
  }
  return 0;
}
