#!/usr/bin/env bash
# systemd accepts the installed unit, and its sandbox keeps the exposure
# that `systemd-analyze security` reports at 2.0 or below (lower is safer).
# Skipped (77) where systemd-analyze is missing.
# Usage: systemd_unit_test.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Installed under a scratch prefix, the unit names a program that exists.
cmake --install "$build" --prefix "$scratch/usr" --component server >/dev/null
unit=$scratch/usr/lib/systemd/system/quorrel-server.service
passed=0 failed=0

# verify also looks the Documentation= page up with man.
if output=$(MANPATH=$scratch/usr/share/man systemd-analyze verify "$unit" 2>&1) && [ -z "$output" ]; then
  passed=$((passed + 1))
else
  echo "FAIL: systemd-analyze verify: $output"
  failed=$((failed + 1))
fi

report=$(systemd-analyze security --offline=true "$unit" 2>&1 || true)
echo "$report" | tail -1
if systemd-analyze security --offline=true --threshold=20 "$unit" >/dev/null 2>&1; then
  passed=$((passed + 1))
else
  echo "FAIL: the sandbox's exposure is above 2.0:"
  echo "$report" | grep '✗' || true
  failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
