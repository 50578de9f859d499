#!/usr/bin/env bash
# Every command and every option that the programs' --help lists appears in
# their manual pages, and each shell's completion offers exactly the
# commands, and after "-" exactly the options, that --help lists.
# Usage: options_documented_test.sh GENERATED_DIR QUORREL [QUORREL_SERVER]
set -euo pipefail
source "$(dirname "$0")/check_lib.sh"
source "$(dirname "$0")/completion_lib.sh"
dir=$1 quorrel=$2 server=${3:-}
# How roff source writes an option: \-\-content\-type.
roff_form() { printf '%s' "$1" | sed 's/-/\\-/g'; }
# The part of a roff page from ".SS NAME" to the next section.
man_section() { awk -v name="$2" '$0 == ".SS " name { on = 1; next } /^\.S[SH] / { on = 0 } on' "$1"; }

commands=$("$quorrel" --help | help_commands)
check "quorrel --help lists commands" test -n "$commands"

# Top level: the global options.
for option in $("$quorrel" --help | help_options); do
  check "man page lists global $option" grep -qF "\\fB$(roff_form "$option")\\fR" "$dir/quorrel.1"
done
check "bash offers exactly the global options" \
  test "$(complete_bash "$dir/quorrel.bash" quorrel - | set_of)" = "$("$quorrel" --help | help_options | set_of)"
check "fish offers exactly the global options" \
  test "$(complete_fish "$dir/quorrel.fish" 'quorrel -' | set_of)" = "$("$quorrel" --help | help_options | set_of)"
check "zsh offers exactly the global options" \
  test "$(complete_zsh "$dir" 'quorrel -' | set_of)" = "$("$quorrel" --help | help_options | set_of)"

# Each command.
check "bash offers exactly the commands" \
  test "$(complete_bash "$dir/quorrel.bash" quorrel '' | set_of)" = "$(set_of <<<"$commands")"
check "fish offers exactly the commands" \
  test "$(complete_fish "$dir/quorrel.fish" 'quorrel ' | set_of)" = "$(set_of <<<"$commands")"
check "zsh offers exactly the commands" \
  test "$(complete_zsh "$dir" 'quorrel ' | set_of)" = "$(set_of <<<"$commands")"
for command in $commands; do
  section=$(man_section "$dir/quorrel.1" "$command")
  check "man page has a section for $command" test -n "$section"
  options=$("$quorrel" "$command" --help | help_options)
  for option in $options; do
    check "man page lists $command $option" grep -qF "\\fB$(roff_form "$option")\\fR" <<<"$section"
  done
  check "bash offers exactly the options of $command" \
    test "$(complete_bash "$dir/quorrel.bash" quorrel "$command" - | set_of)" = "$(set_of <<<"$options")"
  check "fish offers exactly the options of $command" \
    test "$(complete_fish "$dir/quorrel.fish" "quorrel $command -" | set_of)" = "$(set_of <<<"$options")"
  check "zsh offers exactly the options of $command" \
    test "$(complete_zsh "$dir" "quorrel $command -" | set_of)" = "$(set_of <<<"$options")"
done

# The service's page.
if [ -n "$server" ]; then
  for option in $("$server" --help | help_options); do
    check "service man page lists $option" grep -qF "\\fB$(roff_form "$option")\\fR" "$dir/quorrel-server.8"
  done
  admin_commands=$("$server" admin --help | help_commands | grep -vx help)
  check "quorrel-server admin --help lists commands" test -n "$admin_commands"
  for command in $admin_commands; do
    check "service man page lists admin $command" \
      grep -qF "\\fBadmin\\fR [\\fB\\-\\-db\\fR \\fIDB\\fR] \\fB$command\\fR" "$dir/quorrel-server.8"
  done

  # Its completions: the service's options, "admin", and after it the admin
  # commands and the options of admin and of every admin command.
  server_options=$("$server" --help | help_options | set_of)
  admin_words=$("$server" admin --help | help_commands | set_of)
  admin_options=$( ("$server" admin --help
    for command in $admin_commands; do "$server" admin "$command" --help; done) | help_options | set_of)
  bash_script=$dir/quorrel-server.bash fish_script=$dir/quorrel-server.fish
  check "bash offers exactly the service's options" \
    test "$(complete_bash "$bash_script" quorrel-server - | set_of)" = "$server_options"
  check "fish offers exactly the service's options" \
    test "$(complete_fish "$fish_script" 'quorrel-server -' | set_of)" = "$server_options"
  check "zsh offers exactly the service's options" \
    test "$(complete_zsh "$dir" 'quorrel-server -' | set_of)" = "$server_options"
  check "bash offers admin" test "$(complete_bash "$bash_script" quorrel-server '')" = admin
  check "fish offers admin" test "$(complete_fish "$fish_script" 'quorrel-server ')" = admin
  check "zsh offers admin" test "$(complete_zsh "$dir" 'quorrel-server ')" = admin
  check "bash offers exactly the admin commands" \
    test "$(complete_bash "$bash_script" quorrel-server --db x admin '' | set_of)" = "$admin_words"
  check "fish offers exactly the admin commands" \
    test "$(complete_fish "$fish_script" 'quorrel-server admin ' | set_of)" = "$admin_words"
  check "zsh offers exactly the admin commands" \
    test "$(complete_zsh "$dir" 'quorrel-server admin ' | set_of)" = "$admin_words"
  check "bash offers exactly the admin options" \
    test "$(complete_bash "$bash_script" quorrel-server admin takedown - | set_of)" = "$admin_options"
  check "fish offers exactly the admin options" \
    test "$(complete_fish "$fish_script" 'quorrel-server admin -' | set_of)" = "$admin_options"
  check "zsh offers exactly the admin options" \
    test "$(complete_zsh "$dir" 'quorrel-server admin -' | set_of)" = "$admin_options"
fi

summary
