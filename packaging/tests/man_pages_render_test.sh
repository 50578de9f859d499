#!/usr/bin/env bash
# The generated manual pages render without a single warning from man and
# groff, and keep no unfilled placeholder.
# Usage: man_pages_render_test.sh PAGE...
set -euo pipefail
failures=0
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: $page renders with warnings:"
    echo "$warnings"
    failures=$((failures + 1))
  fi
  if grep -nE '@[A-Z_]+( [a-z]+)?@' "$page"; then
    echo "FAIL: $page keeps a placeholder"
    failures=$((failures + 1))
  fi
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q '^SYNOPSIS'; then
    echo "FAIL: $page renders no SYNOPSIS"
    failures=$((failures + 1))
  fi
done
echo "$(($# - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
