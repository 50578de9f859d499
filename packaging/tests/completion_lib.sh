# Helpers shared by the completion tests: run the generated scripts the way
# the shells do and print one candidate per line.

completion_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# complete_bash SCRIPT PROGRAM WORD...: the candidates bash offers for the
# last WORD (give '' to complete an empty word).
complete_bash() {
  local script=$1
  shift
  bash -c 'source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    "_$1"
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$@"
}

# complete_fish SCRIPT LINE: the candidates fish offers at the end of LINE.
complete_fish() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$1" "$2" | cut -f1
}

# The options a help text lists: every -x and --name of its Options section.
help_options() {
  awk '/^Options:/ { in_options = 1; next }
       /^[^ ]/ { in_options = 0 }
       in_options && /^  / { sub(/^ +/, ""); split($0, parts, "  "); print parts[1] }' |
    grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[ ,]//'
}

# The commands a help text lists under Commands.
help_commands() {
  awk '/^Commands:/ { in_commands = 1; next }
       /^[^ ]/ { in_commands = 0 }
       in_commands && /^  [a-z]/ { print $1 }'
}

# Sorted and deduplicated lines, for comparing candidate sets.
set_of() { sort -u; }

# complete_zsh DIR LINE: the candidates zsh offers at the end of LINE, with
# the _quorrel of DIR; bounded in time so that a broken script cannot hang.
complete_zsh() {
  timeout 20 zsh -f "$completion_lib_dir/zsh_complete.zsh" "$1" "$2"
}
