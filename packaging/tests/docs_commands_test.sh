#!/usr/bin/env bash
# Every quorrel and quorrel-server command shown in the README and docs/
# names a command and options the built programs have, so the docs cannot
# drift from the programs' own definitions.
# Usage: docs_commands_test.sh SOURCE_DIR QUORREL QUORREL_SERVER
set -euo pipefail
source "$(dirname "$0")/check_lib.sh"
source_dir=$1 quorrel=$2 server=$3

# The command lines inside fenced code blocks, continuation lines joined and
# a "$ " prompt removed.
commands_in() {
  awk '/^ *```/ { fenced = !fenced; next }
       fenced { sub(/^ *\$ /, ""); sub(/^ +/, "")
                if (sub(/\\$/, "")) { held = held $0; next }
                print held $0; held = "" }' "$1"
}

# Whether `help_text` lists the option or the command word.
lists() { grep -qE -- "(^|[ ,])$2([ ,=<]|$)" <<<"$1"; }

for doc in "$source_dir"/README.md "$source_dir"/docs/*.md; do
  while IFS= read -r line; do
    read -ra words <<<"${line%%|*}"
    program=${words[0]:-}
    program=${program##*/}
    case $program in quorrel | quorrel-server) ;; *) continue ;; esac
    binary=$quorrel
    [ "$program" = quorrel-server ] && binary=$server
    context=()
    [ "$program" = quorrel-server ] && [ "${words[1]:-}" = admin ] && context=(admin)
    # The subcommand: the first word after the program (and admin) that is
    # neither an option nor an option's value.
    command=""
    for ((i = 1 + ${#context[@]}; i < ${#words[@]}; i++)); do
      word=${words[i]}
      case $word in
        -*) [[ $word == *=* ]] || i=$((i + 1)) ;;
        *) command=$word; break ;;
      esac
    done
    if [ "$program" = quorrel ] || [ ${#context[@]} -gt 0 ]; then
      [ -n "$command" ] || continue
      check "$doc: $program ${context[*]} has the command $command" \
        lists "$("$binary" "${context[@]}" --help)" "$command"
    fi
    help=$("$binary" "${context[@]}" --help)
    [ -n "$command" ] && [ "$program" = quorrel -o ${#context[@]} -gt 0 ] &&
      help+=$'\n'$("$binary" "${context[@]}" "$command" --help 2>/dev/null || true)
    for word in "${words[@]:1}"; do
      [[ $word == --* ]] || continue
      option=${word%%=*}
      check "$doc: '$line' uses $option, which $program ${context[*]} ${command} has" \
        lists "$help" "$option"
    done
  done < <(commands_in "$doc")
done

summary && [ "$passed" -gt 0 ]
