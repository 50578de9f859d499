/*
 * Turns a process's arguments into either the values to run with or an exit to take instead.
 * parse() works out the display name from argv[0] and hands the rest to a Parser, which reads them
 * once from left to right with a single cursor. The top level lasts until a subcommand name is
 * read; a second level then takes everything after it. Both levels store into one map keyed by id,
 * but each keeps its own record of which options were given. Required arguments are checked before
 * defaults are filled in, and the first error, help or version request ends the run.
 */
#include "args/args.h"

#include <expected>
#include <limits>
#include <set>
#include <utility>

#include "args/args_text.h"
#include "core/utf8.h"

namespace args {

namespace {

// Reads a decimal integer, with an optional sign, that must lie in the 32-bit
// range [min, max]; the error is the reason shown after "invalid value ...: ".
std::expected<std::int64_t, std::string> read_integer(std::string_view text, std::int64_t min,
                                                      std::int64_t max) {
  // An attached empty value such as "--count=" ends here, which also makes reading text[0] below
  // valid.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') i = 1;
  // A sign with no digits would otherwise read as 0.
  if (i == text.size()) return std::unexpected("invalid digit found in string");
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::unexpected("invalid digit found in string");
    // Past 18 digits the value stops growing; it is out of every 32-bit range all the same.
    if (magnitude < std::numeric_limits<std::int64_t>::max() / 10) {
      // The guard rules out overflow: the largest magnitude let through is 922337203685477579,
      // which gives at most 9223372036854775799. Later characters are still checked for being
      // digits.
      magnitude = magnitude * 10 + (text[i] - '0');
    }
  }
  // The magnitude is never negative, so negating it cannot overflow. "-0" becomes 0 and passes
  // even when min is 0.
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < min || value > max) {
    // Quotes the text, not the number, because a very long number stopped growing above.
    return std::unexpected(std::string(text) + " is not in " + std::to_string(min) +
                           "..=" + std::to_string(max));
  }
  return value;
}

// Turns the text given for `option` into a value of the option's type.
std::expected<Value, std::string> convert(const Option& option, std::string text) {
  if (option.type == ValueType::kText) return Value{std::move(text)};
  const bool is_unsigned = option.type == ValueType::kU32;
  // Both 32-bit ranges fit in the 64-bit result, so the casts below lose nothing once the range
  // check has passed.
  const auto value = is_unsigned ? read_integer(text, 0, std::numeric_limits<std::uint32_t>::max())
                                 : read_integer(text, std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max());
  if (!value) return std::unexpected(value.error());
  if (is_unsigned) return Value{static_cast<std::uint32_t>(*value)};
  return Value{static_cast<std::int32_t>(*value)};
}

// An argument that is an option (or "--"), never a value: "-" followed by more.
bool looks_like_option(std::string_view arg) {
  // The size test makes "-" alone and the empty string ordinary values.
  return arg.size() > 1 && arg[0] == '-';
}

// "-" followed by digits only.
bool is_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  for (char c : arg.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  // The high bits give the length: 0xC3, the first byte of "é", masks to 0xC0 and means 2.
  // Whatever matches no test counts as 4, so the caller must pass the lead byte of valid UTF-8.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// Copies out the value of `id` if it is held as a T. A missing id and one of another type both
// give nothing, so callers cannot tell them apart.
template <class T>
std::optional<T> get(const Matches& matches, std::string_view id) {
  const auto found = matches.values.find(id);
  if (found == matches.values.end()) return std::nullopt;
  const T* value = std::get_if<T>(&found->second);
  return value != nullptr ? std::optional<T>(*value) : std::nullopt;
}

// The parsing state of one command level: the top level or the subcommand.
struct Level {
  const Command* command = nullptr;  // null at the top level
  bool options_ended = false;        // a "--" was seen
  // Refuses a second value for a single positional and satisfies a required one.
  bool positional_given = false;
  // Kept per level so that a global option given once before and once after the subcommand name is
  // not a repeat, while twice at one level is.
  std::set<std::string, std::less<>> given;  // ids of the options given at this level
};

// Reads the arguments after argv[0] from left to right, one level after the other.
class Parser {
 public:
  // Keeps a reference to the program and a view of the arguments, so both must outlive the parser.
  Parser(const Program& program, std::string name, std::span<const std::string> args)
      : program_(program), args_(args) {
    matches_.program_name = std::move(name);
  }

  // Good for one call: it moves the matches out and leaves the cursor where parsing stopped.
  Outcome run() {
    if (args_.empty() && program_.command_required) return Exit{Stream::kErr, 2, help(nullptr)};

    Level top;
    // The cursor moves on before the call, so read_value() finds the option's value at next_.
    // read_positional() ends the loop by setting chosen_.
    while (chosen_ == nullptr && next_ < args_.size()) {
      if (auto stop = read_argument(top, args_[next_++])) return *stop;
    }
    if (chosen_ == nullptr) {
      if (program_.command_required) return error(top, missing_subcommand());
      apply_defaults(program_.global_options);
      return std::move(matches_);
    }

    Level sub;
    sub.command = chosen_;
    while (next_ < args_.size()) {
      if (auto stop = read_argument(sub, args_[next_++])) return *stop;
    }
    // Compared by address, so a program's own command named "help" is not mistaken for the
    // built-in one.
    if (chosen_ == &help_command()) return help_for_named_command(sub);
    // Looks at what was given, not at the stored values, so a default does not satisfy a required
    // option.
    if (auto stop = check_required(sub)) return *stop;
    // The command's defaults go first and existing values are kept, so they win over a global
    // default with the same id.
    apply_defaults(chosen_->options);
    apply_defaults(program_.global_options);
    matches_.command = chosen_->name;
    return std::move(matches_);
  }

 private:
  std::string help(const Command* command) const {
    return help_text(program_, matches_.program_name, command);
  }

  Exit error(const Level& level, std::string_view message) const {
    return usage_error(program_, matches_.program_name, level.command, message);
  }

  // Handles the next argument; an Exit when it ends the run.
  std::optional<Exit> read_argument(Level& level, const std::string& arg) {
    // Comes first because the messages further on quote the argument and sequence_length() needs a
    // valid lead byte.
    if (!utf8::is_valid(arg)) return error(level, "invalid UTF-8 was detected");
    if (level.options_ended || !looks_like_option(arg)) return read_positional(level, arg);
    if (arg == "--") {
      level.options_ended = true;
      return std::nullopt;
    }
    return read_option(level, arg);
  }

  std::string missing_subcommand() const {
    std::string message = "'" + matches_.program_name +
                          "' requires a subcommand but one was not provided\n  [subcommands: ";
    // Each name brings its own separator and the built-in help closes the list, as in "make, tag,
    // show, help".
    for (const auto& command : program_.commands) message += command.name + ", ";
    return message + help_command().name + "]";
  }

  // Searches the command's own options before the global ones, so a command can redefine a global
  // name. At the top level only global options are known.
  const Option* find_option(const Level& level, auto matches_name) const {
    if (level.command != nullptr) {
      for (const auto& option : level.command->options) {
        if (matches_name(option)) return &option;
      }
    }
    for (const auto& option : program_.global_options) {
      if (matches_name(option)) return &option;
    }
    return nullptr;
  }

  std::optional<Exit> read_option(Level& level, std::string_view arg) {
    const bool top = level.command == nullptr;

    if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      // Only the first "=" splits: "--file=a=b" gives the name "file" and the value "a=b". Without
      // one, substr() takes the whole body as the name.
      const std::size_t equals = body.find('=');
      const std::string_view name = body.substr(0, equals);
      // "--file=" attaches an empty value, while "--file" attaches none and makes read_value()
      // take the next argument.
      const std::optional<std::string_view> attached =
          equals == std::string_view::npos ? std::nullopt : std::optional(body.substr(equals + 1));
      // Tested before the program's options, and ends the run at once, so later arguments are not
      // read.
      if (name == "help" || (top && name == "version")) {
        if (attached) {
          return error(level, "unexpected value '" + std::string(*attached) + "' for '--" +
                                  std::string(name) + "' found; no more were expected");
        }
        return name == "help" ? help_exit(level.command) : version_exit();
      }
      const Option* option =
          find_option(level, [&](const Option& o) { return o.long_name == name; });
      if (option == nullptr) {
        // Only the name is quoted: "--nope=secret" is reported without its value.
        return error(level, "unexpected argument '--" + std::string(name) + "' found");
      }
      if (option->flag && attached) {
        return error(level, "unexpected value '" + std::string(*attached) + "' for '--" +
                                std::string(name) + "' found; no more were expected");
      }
      return read_value(level, *option, attached);
    }

    // looks_like_option() has ensured a second character. For "-h" and "-V" anything after the
    // letter is ignored.
    const char letter = arg[1];
    if (letter == 'h') return help_exit(level.command);
    if (top && letter == 'V') return version_exit();
    const Option* option =
        find_option(level, [&](const Option& o) { return o.short_name == letter; });
    if (option == nullptr) {
      // The letter is one byte, just 0xC3 for "-é", so the whole sequence is quoted to keep the
      // message valid UTF-8.
      const auto length = sequence_length(static_cast<unsigned char>(letter));
      return error(level,
                   "unexpected argument '-" + std::string(arg.substr(1, length)) + "' found");
    }
    // The value may follow the letter directly, or after one "=".
    std::string_view rest = arg.substr(2);
    // Short flags cannot be joined: in "-ab", with `a` a flag, "b" counts as an unexpected value.
    if (option->flag && !rest.empty()) {
      return error(level, "unexpected value '" + std::string(rest) + "' for '" +
                              option_display(*option) + "' found; no more were expected");
    }
    // Drops one "=" only, so "-f==" gives "=" and "-f=" gives an empty value.
    if (rest.starts_with('=')) return read_value(level, *option, rest.substr(1));
    return read_value(level, *option, rest.empty() ? std::nullopt : std::optional(rest));
  }

  // Stores the value of `option`: `attached` to it, or else the next argument.
  std::optional<Exit> read_value(Level& level, const Option& option,
                                 std::optional<std::string_view> attached) {
    // Being in the map is what Matches::flag() tests. This precedes the repeat check, so giving a
    // flag twice is accepted.
    if (option.flag) {
      matches_.values.insert_or_assign(option.id, Value{std::string()});
      level.given.insert(option.id);
      return std::nullopt;
    }
    // Tested before the value is looked at, so a repeated option is reported even when its second
    // value is missing or invalid.
    if (level.given.contains(option.id) && !option.multiple && !program_.last_value_wins) {
      return error(level,
                   "the argument '" + option_display(option) + "' cannot be used multiple times");
    }
    if (!attached) {
      // "--delta -5" counts as a missing value unless the option sets negative_values;
      // "--delta=-5" works either way.
      const bool option_next = next_ < args_.size() && looks_like_option(args_[next_]) &&
                               !(option.negative_values && is_negative_number(args_[next_]));
      if (next_ == args_.size() || option_next) {
        return error(level, "a value is required for '" + option_display(option) +
                                "' but none was supplied");
      }
      attached = args_[next_++];
      // This argument did not pass through read_argument(), so it is checked here. Attached text
      // was checked along with its option.
      if (!utf8::is_valid(*attached)) return error(level, "invalid UTF-8 was detected");
    }
    auto value = convert(option, std::string(*attached));
    if (!value) {
      return error(level, "invalid value '" + std::string(*attached) + "' for '" +
                              option_display(option) + "': " + value.error());
    }
    // A repeatable option keeps its texts whatever its type; the conversion above only serves to
    // reject bad ones.
    if (option.multiple) {
      // Creates the list on first use and finds it again later. std::get throws if the id already
      // holds another type, so ids must not be shared between kinds of argument.
      auto entry = matches_.values.try_emplace(option.id, std::vector<std::string>{}).first;
      std::get<std::vector<std::string>>(entry->second).push_back(std::string(*attached));
      level.given.insert(option.id);
      return std::nullopt;
    }
    // A global option given again after the subcommand name replaces the earlier value.
    matches_.values.insert_or_assign(option.id, std::move(*value));
    level.given.insert(option.id);
    return std::nullopt;
  }

  // A subcommand name at the top level, a positional value below it.
  std::optional<Exit> read_positional(Level& level, const std::string& arg) {
    const std::string unexpected = "unexpected argument '" + arg + "' found";
    if (level.command == nullptr) {
      // After "--" even a known name is refused here, as in "-- make".
      if (level.options_ended || program_.commands.empty()) return error(level, unexpected);
      chosen_ = find_command(program_, arg);
      if (chosen_ == nullptr) return error(level, "unrecognized subcommand '" + arg + "'");
      return std::nullopt;
    }
    const auto& positional = level.command->positional;
    if (!positional || (level.positional_given && !positional->multiple)) {
      return error(level, unexpected);
    }
    if (positional->multiple) {
      auto entry = matches_.values.try_emplace(positional->id, std::vector<std::string>{}).first;
      std::get<std::vector<std::string>>(entry->second).push_back(arg);
    } else {
      matches_.values.insert_or_assign(positional->id, Value{arg});
    }
    level.positional_given = true;
    return std::nullopt;
  }

  // Gathers everything missing into one message, options in declared order and then the
  // positional. The level must have a command.
  std::optional<Exit> check_required(const Level& level) const {
    std::string missing;
    for (const auto& option : level.command->options) {
      if (option.required && !level.given.contains(option.id)) {
        missing += "\n  " + option_display(option);
      }
    }
    const auto& positional = level.command->positional;
    if (positional && positional->required && !level.positional_given) {
      missing += "\n  " + positional_display(*positional);
    }
    if (missing.empty()) return std::nullopt;
    return error(level, "the following required arguments were not provided:" + missing);
  }

  // Fills only ids that have no value yet. A default that does not convert to the option's type is
  // left out.
  void apply_defaults(const std::vector<Option>& options) {
    for (const auto& option : options) {
      if (!option.default_value || matches_.values.contains(option.id)) continue;
      if (auto value = convert(option, *option.default_value)) {
        matches_.values.emplace(option.id, std::move(*value));
      }
    }
  }

  Exit help_exit(const Command* command) const { return Exit{Stream::kOut, 0, help(command)}; }

  // Uses the program's own name, not the one it was invoked by.
  Exit version_exit() const {
    return Exit{Stream::kOut, 0, program_.name + " " + program_.version + "\n"};
  }

  // `help [COMMAND]`: the help of the named subcommand, or of the top level.
  Exit help_for_named_command(const Level& level) const {
    // read_positional() stored the name under this same id. Without one, the top-level help is
    // shown.
    const auto name = get<std::string>(matches_, help_command().positional->id);
    if (!name) return help_exit(nullptr);
    const Command* command = find_command(program_, *name);
    if (command == nullptr) return error(level, "unrecognized subcommand '" + *name + "'");
    return help_exit(command);
  }

  const Program& program_;
  std::span<const std::string> args_;
  // Index of the next unread argument, shared by both levels and by read_value().
  std::size_t next_ = 0;
  // Points into program_ or at the built-in help command; null until a subcommand name is read.
  const Command* chosen_ = nullptr;
  Matches matches_;
};

}  // namespace

std::optional<std::string> Matches::text(std::string_view id) const {
  return get<std::string>(*this, id);
}

std::vector<std::string> Matches::list(std::string_view id) const {
  return get<std::vector<std::string>>(*this, id).value_or(std::vector<std::string>{});
}

bool Matches::flag(std::string_view id) const {
  // True for any id with a value, a default included, so the answer is meaningful only for flags.
  return values.contains(id);
}

std::optional<std::uint32_t> Matches::u32(std::string_view id) const {
  return get<std::uint32_t>(*this, id);
}

std::optional<std::int32_t> Matches::i32(std::string_view id) const {
  return get<std::int32_t>(*this, id);
}

const Command& help_command() {
  // A single object for the whole process, because run() recognises it by its address.
  static const Command command{
      "help",
      "Print this message or the help of the given subcommand(s)",
      {},
      Positional{"command", "COMMAND", "Print help for the subcommand(s)", false, false}};
  return command;
}

const Command* find_command(const Program& program, std::string_view name) {
  // The program's own commands come first, so one named "help" hides the built-in.
  for (const auto& command : program.commands) {
    if (command.name == name) return &command;
  }
  return name == help_command().name ? &help_command() : nullptr;
}

std::string program_name(std::string_view argv0, std::string_view fallback) {
  // Trailing slashes go first, so "/usr/bin/q/" still yields "q", while "/" leaves nothing and
  // gives the fallback.
  std::string_view path = argv0;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) {
    return std::string(fallback);
  }
  return std::string(name);
}

Outcome parse(const Program& program, std::span<const std::string> argv) {
  const std::string name =
      program_name(argv.empty() ? std::string_view{} : std::string_view{argv[0]}, program.name);
  // An empty argv is passed on as it is, since subspan(1) needs at least one element.
  return Parser(program, name, argv.empty() ? argv : argv.subspan(1)).run();
}

}  // namespace args
