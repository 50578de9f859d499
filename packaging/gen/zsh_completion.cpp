#include <string_view>

#include "args/args.h"
#include "completions.h"

namespace gen {

namespace {

// `text` inside an _arguments optspec, where brackets and colons are syntax.
std::string optspec_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string value_action(const ModelOption& option) {
  if (option.hint.file) return "_files";
  if (option.hint.values.empty()) return "";
  std::string out = "(";
  for (std::string_view value : option.hint.values) {
    out += (out.size() == 1 ? "" : " ") + optspec_text(value);
  }
  return out + ")";
}

// The _arguments optspecs of one option, one per name, each excluding the other names.
std::vector<std::string> optspecs(const ModelOption& option) {
  std::string exclusion;
  const std::string long_name = "--" + option.long_name;
  if (option.value_name.empty()) {
    exclusion = "(- *)";  // --help and --version end the command line
  } else if (option.short_name != '\0') {
    exclusion = std::string("(-") + option.short_name + " " + long_name + ")";
  } else {
    exclusion = "(" + long_name + ")";
  }
  const std::string tail = "[" + optspec_text(option.help) + "]" +
                           (option.value_name.empty() ? ""
                                                      : ":" + optspec_text(option.value_name) +
                                                            ":" + value_action(option));
  std::vector<std::string> per_name;
  if (option.short_name != '\0') {
    per_name.push_back(single_quoted(exclusion + "-" + option.short_name +
                                     (option.value_name.empty() ? "" : "+") + tail));
  }
  per_name.push_back(
      single_quoted(exclusion + long_name + (option.value_name.empty() ? "" : "=") + tail));
  return per_name;
}

std::string positional_optspec(const ModelCommand& command) {
  const args::Positional& positional = *command.positional;
  std::string action;
  if (!command.positional_words.empty()) {
    action = "(";
    for (const std::string& word : command.positional_words) {
      action += (action.size() == 1 ? "" : " ") + optspec_text(word);
    }
    action += ")";
  }
  const std::string count = positional.multiple ? "*" : positional.required ? "1" : "1:";
  // An optional one is "1::message:action"; the message is its value name.
  return single_quoted(count + ":" + optspec_text(positional.value_name) + ":" + action);
}

}  // namespace

std::string zsh_completion(const Model& model) {
  const std::string function = "_" + model.name;

  std::string out = "#compdef " + model.name + "\n# zsh completion for " + model.name +
                    "\n# Generated from its command-line definition; do not edit.\n\n" + function +
                    "() {\n"
                    "  local curcontext=$curcontext state state_descr line ret=1\n"
                    "  typeset -A opt_args\n\n"
                    "  _arguments -C -s \\\n";
  for (const ModelOption& option : model.global_options) {
    for (const std::string& optspec : optspecs(option)) out += "    " + optspec + " \\\n";
  }
  out +=
      "    '1: :->command' \\\n"
      "    '*:: :->argument' && ret=0\n\n"
      "  case $state in\n"
      "    command)\n"
      "      local -a commands=(\n";
  for (const ModelCommand& command : model.commands) {
    out += "        " + single_quoted(command.name + ":" + command.about) + "\n";
  }
  out +=
      "      )\n"
      "      _describe -t commands '" +
      model.name +
      " command' commands && ret=0\n"
      "      ;;\n"
      "    argument)\n"
      "      curcontext=${curcontext%:*:*}:" +
      model.name +
      "-$line[1]:\n"
      "      case $line[1] in\n";
  for (const ModelCommand& command : model.commands) {
    out += "        " + command.name + ")\n          _arguments -s";
    for (const ModelOption& option : command.options) {
      for (const std::string& optspec : optspecs(option)) out += " \\\n            " + optspec;
    }
    if (command.positional) out += " \\\n            " + positional_optspec(command);
    out += " && ret=0\n          ;;\n";
  }
  out +=
      "      esac\n"
      "      ;;\n"
      "  esac\n"
      "  return ret\n"
      "}\n\n"
      "# Autoloaded from fpath this file is the function's body; sourced, it registers it.\n"
      "if [[ $funcstack[1] == " +
      function + " ]]; then\n  " + function + " \"$@\"\nelse\n  compdef " + function + " " +
      model.name + "\nfi\n";
  return out;
}

}  // namespace gen
