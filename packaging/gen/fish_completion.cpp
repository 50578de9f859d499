#include <string_view>

#include "args/args.h"
#include "completions.h"

namespace gen {

namespace {

// `text` in single quotes for fish.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// One `complete` line for `option` under `condition` (none when empty).
std::string option_line(std::string_view program, std::string_view condition,
                        const ModelOption& option) {
  std::string out = "complete -c " + std::string(program);
  if (!condition.empty()) out += " -n " + quoted(condition);
  if (option.short_name != '\0') out += std::string(" -s ") + option.short_name;
  out += " -l " + option.long_name;
  if (option.hint.file) {
    out += " -r -F";
  } else if (!option.hint.values.empty()) {
    std::string values;
    for (std::string_view value : option.hint.values) {
      values += (values.empty() ? "" : " ") + std::string(value);
    }
    out += " -x -a " + quoted(values);
  } else if (!option.value_name.empty()) {
    out += " -x";  // free text: no file names
  }
  return out + " -d " + quoted(option.help) + "\n";
}

}  // namespace

std::string fish_completion(const Model& model) {
  const std::string& name = model.name;
  const std::string prefix = "__" + name;
  std::string global_value_words;
  for (const ModelOption& option : model.global_options) {
    if (option.value_name.empty()) continue;
    if (option.short_name != '\0') global_value_words += std::string(" -") + option.short_name;
    global_value_words += " --" + option.long_name;
  }

  std::string out = "# fish completion for " + name +
                    "\n# Generated from its command-line definition; do not edit.\n\n"
                    "# Prints the subcommand typed so far: the first word that is neither\n"
                    "# an option nor the value of one.\n"
                    "function " +
                    prefix +
                    "_command\n"
                    "    set -l words (commandline -opc)\n"
                    "    set -e words[1]\n"
                    "    set -l skip 0\n"
                    "    for word in $words\n"
                    "        if test $skip = 1\n"
                    "            set skip 0\n"
                    "            continue\n"
                    "        end\n"
                    "        switch $word\n";
  if (!global_value_words.empty()) {
    out += "            case" + global_value_words + "\n                set skip 1\n";
  }
  out +=
      "            case '-*'\n"
      "            case '*'\n"
      "                echo $word\n"
      "                return 0\n"
      "        end\n"
      "    end\n"
      "    return 1\n"
      "end\n\n"
      "function " +
      prefix +
      "_needs_command\n"
      "    not " +
      prefix +
      "_command >/dev/null\n"
      "end\n\n"
      "function " +
      prefix +
      "_using_command\n"
      "    set -l command (" +
      prefix +
      "_command)\n"
      "    and test \"$command\" = $argv[1]\n"
      "end\n\n"
      "complete -c " +
      name + " -f\n";

  for (const ModelCommand& command : model.commands) {
    out += "complete -c " + name + " -n " + prefix + "_needs_command -a " + command.name + " -d " +
           quoted(command.about) + "\n";
  }
  for (const ModelOption& option : model.global_options) {
    out += option_line(name, prefix + "_needs_command", option);
  }
  for (const ModelCommand& command : model.commands) {
    out += "\n";
    const std::string condition = prefix + "_using_command " + command.name;
    for (const ModelOption& option : command.options) out += option_line(name, condition, option);
    if (!command.positional_words.empty()) {
      std::string words;
      for (const std::string& word : command.positional_words) {
        words += (words.empty() ? "" : " ") + word;
      }
      out += "complete -c " + name + " -n " + quoted(condition) + " -a " + quoted(words) + "\n";
    }
  }
  return out;
}

}  // namespace gen
