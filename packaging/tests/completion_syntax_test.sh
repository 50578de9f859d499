#!/usr/bin/env bash
# bash, zsh and fish accept the generated completion scripts.
# Usage: completion_syntax_test.sh GENERATED_DIR
set -euo pipefail
dir=$1
failures=0
check() {
  local shell=$1
  shift
  if ! output=$("$@" 2>&1) || [ -n "$output" ]; then
    echo "FAIL: $shell: $output"
    failures=$((failures + 1))
  fi
}
check bash bash -n "$dir/quorrel.bash"
check zsh zsh -n "$dir/_quorrel"
check fish fish --no-execute "$dir/quorrel.fish"
echo "$((3 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
