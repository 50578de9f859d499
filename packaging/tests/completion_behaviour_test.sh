#!/usr/bin/env bash
# What the bash, fish and zsh completions offer at the places that matter, and
# that every fixed value they offer for create is one the program accepts.
# Usage: completion_behaviour_test.sh QUORREL GENERATED_DIR
set -euo pipefail
source "$(dirname "$0")/check_lib.sh"
source "$(dirname "$0")/completion_lib.sh"
quorrel=$(realpath "$1") dir=$(realpath "$2")
bash_script=$dir/quorrel.bash fish_script=$dir/quorrel.fish
expect() {  # expect DESCRIPTION EXPECTED ACTUAL (both one candidate per line)
  if [ "$(set_of <<<"$2")" = "$(set_of <<<"$3")" ]; then
    passed=$((passed + 1))
  else
    printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$(echo $2)" "$(echo $3)"
    failed=$((failed + 1))
  fi
}
use_scratch
cd "$scratch"
touch note.md notes.txt other.bin

# Table: expected candidates, then the words typed (the last one is completed).
while IFS='|' read -r expected words; do
  eval "set -- $words"
  expect "bash: $words" "$(tr ' ' '\n' <<<"$expected")" "$(complete_bash "$bash_script" "$@")"
done <<'CASES'
create|quorrel cre
create contact|quorrel c
markdown plaintext|quorrel create --content-type ''
markdown plaintext|quorrel create -t ''
plaintext|quorrel create --content-type p
markdown plaintext|quorrel create --content-type =
plaintext|quorrel create --content-type = p
0 1 3 7 30|quorrel create --expires ''
0 1 3 5|quorrel create -m ''
text json|quorrel create --output ''
text json|quorrel --server https://notes.example.org create -o ''
create view report delete contact help|quorrel --server https://notes.example.org ''
create view report delete contact help|quorrel --server = https://notes.example.org ''
view|quorrel help v
note.md notes.txt|quorrel create --file no
note.md notes.txt other.bin|quorrel create -f ''
notes.txt|quorrel view secret-link --output notes
|quorrel report --reason ''
|quorrel create --password ''
|quorrel --server ''
--content-type|quorrel create --con
--version|quorrel --vers
CASES

while IFS='|' read -r expected line; do
  expect "fish: $line" "$(tr ' ' '\n' <<<"$expected")" "$(complete_fish "$fish_script" "$line")"
done <<'CASES'
create|quorrel cre
markdown plaintext|quorrel create --content-type 
0 1 3 7 30|quorrel create -e 
create view report delete contact help|quorrel --server https://notes.example.org 
note.md notes.txt|quorrel create --file no
notes.txt|quorrel view x -o notes
|quorrel report --reason 
CASES

while IFS='|' read -r expected line; do
  expect "zsh: $line" "$(tr ' ' '\n' <<<"$expected")" "$(complete_zsh "$dir" "$line")"
done <<'CASES'
create|quorrel cre
markdown plaintext|quorrel create --content-type 
0 1 3 5|quorrel create --max-views=
text json|quorrel --server https://notes.example.org create -o 
note.md notes.txt|quorrel create --file no
notes.txt|quorrel view x --output notes
view|quorrel help v
|quorrel report --reason 
CASES

# Every offered value passes create's own checks (the command then fails
# only for want of a service, on a loopback port where nothing listens),
# and a value outside the set does not: the sets match the program.
accepted() {  # accepted OPTION VALUE: create took VALUE for OPTION
  local errors
  errors=$("$quorrel" --server http://127.0.0.1:9 create "$1" "$2" 'a note' 2>&1 >/dev/null || true)
  if grep -q '^Error: Invalid' <<<"$errors"; then return 1; fi
  grep -q 'Failed to send request' <<<"$errors"
}
for option in --content-type --expires --max-views; do
  values=$(complete_bash "$bash_script" quorrel create "$option" '')
  if [ -z "$values" ]; then
    echo "FAIL: bash offers no values for create $option"
    failed=$((failed + 1))
  fi
  for value in $values; do
    check "create refuses the offered $option $value" accepted "$option" "$value"
  done
  if accepted "$option" 2; then
    echo "FAIL: create accepts $option 2, which the check expects it to refuse"
    failed=$((failed + 1))
  else passed=$((passed + 1)); fi
done

summary
