#include <string_view>

#include "args/args.h"
#include "completions.h"

namespace gen {

namespace {

std::string words(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& word : list) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::vector<std::string> option_words(const std::vector<ModelOption>& options) {
  std::vector<std::string> out;
  for (const ModelOption& option : options) {
    if (option.short_name != '\0') out.push_back(std::string("-") + option.short_name);
    out.push_back("--" + option.long_name);
  }
  return out;
}

// The case pattern matching `option` after `command` ("*" for any).
std::string value_pattern(std::string_view command, const ModelOption& option) {
  std::string out;
  if (option.short_name != '\0') out = std::string(command) + ":-" + option.short_name + "|";
  return out + std::string(command) + ":--" + option.long_name;
}

// The case branch completing the value of `option`.
std::string value_branch(std::string_view command, const ModelOption& option) {
  std::string action;
  if (option.hint.file) {
    action = "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")";
  } else if (!option.hint.values.empty()) {
    std::vector<std::string> values(option.hint.values.begin(), option.hint.values.end());
    action =
        "mapfile -t COMPREPLY < <(compgen -W " + single_quoted(words(values)) + " -- \"$cur\")";
  } else {
    action = ":";  // free text: offer nothing
  }
  return "    " + value_pattern(command, option) + ") " + action + "; return ;;\n";
}

}  // namespace

std::string bash_completion(const Model& model) {
  const std::string function = "_" + model.name;
  std::vector<std::string> command_names;
  for (const ModelCommand& command : model.commands) command_names.push_back(command.name);

  std::string out = "# bash completion for " + model.name +
                    "\n# Generated from its command-line definition; do not edit.\n\n" + function +
                    "() {\n" +
                    "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
                    "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
                    "  # bash splits \"--opt=value\" at the '=': complete the value.\n"
                    "  if [[ $cur == = ]]; then\n"
                    "    cur=\n"
                    "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
                    "    prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
                    "  fi\n\n"
                    "  # The subcommand is the first word that is neither an option nor\n"
                    "  # the value of one.\n"
                    "  local command= i\n"
                    "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
                    "    case ${COMP_WORDS[i]} in\n";
  std::vector<std::string> global_value_options;
  for (const ModelOption& option : model.global_options) {
    if (option.value_name.empty()) continue;
    if (option.short_name != '\0')
      global_value_options.push_back(std::string("-") + option.short_name);
    global_value_options.push_back("--" + option.long_name);
  }
  if (!global_value_options.empty()) {
    std::string pattern;
    for (const std::string& word : global_value_options)
      pattern += (pattern.empty() ? "" : "|") + word;
    out += "      " + pattern +
           ")\n"
           "        [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))\n"
           "        ((i++))\n"
           "        ;;\n";
  }
  out +=
      "      -* | =) ;;\n"
      "      *)\n"
      "        command=${COMP_WORDS[i]}\n"
      "        break\n"
      "        ;;\n"
      "    esac\n"
      "  done\n\n"
      "  case $command:$prev in\n";
  for (const ModelCommand& command : model.commands) {
    for (const ModelOption& option : command.options) {
      if (option.value_name.empty()) continue;
      bool global = false;
      for (const ModelOption& g : model.global_options)
        global = global || g.long_name == option.long_name;
      if (!global) out += value_branch(command.name, option);
    }
  }
  for (const ModelOption& option : model.global_options) {
    if (!option.value_name.empty()) out += value_branch("*", option);
  }
  out +=
      "  esac\n\n"
      "  if [[ $cur == -* ]]; then\n"
      "    case $command in\n";
  for (const ModelCommand& command : model.commands) {
    out += "      " + command.name + ") mapfile -t COMPREPLY < <(compgen -W " +
           single_quoted(words(option_words(command.options))) + " -- \"$cur\") ;;\n";
  }
  out += "      *) mapfile -t COMPREPLY < <(compgen -W " +
         single_quoted(words(option_words(model.global_options))) +
         " -- \"$cur\") ;;\n"
         "    esac\n"
         "    return\n"
         "  fi\n"
         "  case $command in\n"
         "    '') mapfile -t COMPREPLY < <(compgen -W " +
         single_quoted(words(command_names)) + " -- \"$cur\") ;;\n";
  for (const ModelCommand& command : model.commands) {
    if (command.positional_words.empty()) continue;
    out += "    " + command.name + ") mapfile -t COMPREPLY < <(compgen -W " +
           single_quoted(words(command.positional_words)) + " -- \"$cur\") ;;\n";
  }
  out +=
      "  esac\n"
      "}\n\n"
      "complete -F " +
      function + " " + model.name + "\n";
  return out;
}

}  // namespace gen
