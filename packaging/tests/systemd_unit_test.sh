#!/usr/bin/env bash
# The installed unit's command line, with the options the shipped options
# file shows set, starts the service and serves; its reload command makes
# the service read its certificate again without stopping it. systemd
# accepts the unit, and its sandbox keeps the exposure that
# `systemd-analyze security` reports at 2.0 or below (lower is safer); those
# two checks are skipped where systemd-analyze is missing.
# Usage: systemd_unit_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/check_lib.sh"
build=$1
use_scratch
# Installed under a scratch prefix, the unit names a program that exists.
cmake --install "$build" --prefix "$scratch/usr" --component server >/dev/null
unit=$scratch/usr/lib/systemd/system/quorrel-server.service
options_file=$scratch/usr/etc/default/quorrel-server
# Waits up to a minute, a busy machine included, for COMMAND to succeed.
wait_until() {
  local tries
  for ((tries = 0; tries < 600; tries++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The options file's example, as an administrator would uncomment it; its
# port becomes 0 (any free one), since a test cannot count on 8080.
example=$(sed -n 's/^#QUORREL_SERVER_OPTIONS="\(.*\)"$/\1/p' "$options_file" | head -1)
check "the options file shows an example" test -n "$example"
QUORREL_SERVER_OPTIONS=$(sed 's/\(--listen [^ ]*:\)[0-9]*/\10/' <<<"$example")

# ExecStart as systemd runs it: %S is the state directory's parent, and an
# unquoted $QUORREL_SERVER_OPTIONS becomes one word per option.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | sed "s|%S|$scratch/state|g")
mkdir -p "$scratch/state/quorrel"
read -ra words <<<"$exec_start"
command=()
for word in "${words[@]}"; do
  if [ "$word" = '$QUORREL_SERVER_OPTIONS' ]; then
    read -ra expanded <<<"$QUORREL_SERVER_OPTIONS"
    command+=("${expanded[@]}")
  else
    command+=("$word")
  fi
done
"${command[@]}" >"$scratch/stdout" 2>"$scratch/stderr" &
service=$!
if wait_until test -s "$scratch/stdout"; then
  base=$(head -1 "$scratch/stdout")
  port=${base##*:}
  # The example listens on every address; ask on loopback.
  [[ $QUORREL_SERVER_OPTIONS == *'[::]'* ]] && host='[::1]' || host=127.0.0.1
  check "the service started with the example options answers /healthz" \
    test "$(curl -gsS --max-time 30 "http://$host:$port/healthz")" = ok
  check "the database is in the state directory" test -f "$scratch/state/quorrel/notes.db"

  # ExecReload, with $MAINPID the service's.
  reload=$(sed -n 's/^ExecReload=//p' "$unit")
  check "the unit reloads with SIGHUP" test "$reload" = '/bin/kill -HUP $MAINPID'
  ${reload//\$MAINPID/$service}
  check "the service saw the reload" wait_until grep -q SIGHUP "$scratch/stderr"
  check "the service still serves after a reload" \
    test "$(curl -gsS --max-time 30 "http://$host:$port/healthz")" = ok
else
  echo "FAIL: the unit's command line did not start the service: ${command[*]}"
  cat "$scratch/stderr"
  failed=$((failed + 1))
fi

if command -v systemd-analyze >/dev/null; then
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
else
  echo "systemd-analyze is not installed: its two checks skipped"
fi
summary
