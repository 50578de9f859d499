#!/usr/bin/env bash
# bash, zsh and fish accept the generated completion scripts.
# Usage: completion_syntax_test.sh GENERATED_DIR
set -euo pipefail
dir=$1
failures=0 checks=0
check() {
  checks=$((checks + 1))
  local shell=$1
  shift
  if ! output=$("$@" 2>&1) || [ -n "$output" ]; then
    echo "FAIL: $shell: $output"
    failures=$((failures + 1))
  fi
}
# The client's, and the service's in a build with the service.
for program in quorrel quorrel-server; do
  [ "$program" = quorrel ] || [ -f "$dir/$program.bash" ] || continue
  check bash bash -n "$dir/$program.bash"
  check zsh zsh -n "$dir/_$program"
  check fish fish --no-execute "$dir/$program.fish"
done
echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
