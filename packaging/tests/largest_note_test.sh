#!/usr/bin/env bash
# The documents promise notes of 64 MiB: such a note goes through a service
# run with its default limits, created and viewed with the client as a user
# would, and the documents state the default --max-body that --help shows.
# Usage: largest_note_test.sh SOURCE_DIR QUORREL QUORREL_SERVER
set -euo pipefail
source "$(dirname "$0")/check_lib.sh"
source_dir=$1 quorrel=$2 server=$3
use_scratch

# Where users read the limit, it is the one the service has.
default=$("$server" --help | tr '\n' ' ' | grep -o -- '--max-body <SIZE>[^[]*\[default: [^]]*' |
  sed 's/.*default: //')
check "--help shows the default --max-body" test -n "$default"
for doc in README.md docs/operating.md packaging/man/quorrel-server.8.in; do
  text=$(sed 's/\\-/-/g' "$source_dir/$doc" | tr '\n' ' ')
  check "$doc states notes of 64 MiB" grep -q '64 MiB' <<<"$text"
  check "$doc states the default body limit, $default" grep -qE "${default%?} ?Mi?B?|$default" <<<"$text"
done

# 64 MiB of text, through a service with nothing but its address and
# database given.
"$server" --listen 127.0.0.1:0 --db "$scratch/notes.db" >"$scratch/stdout" 2>"$scratch/stderr" &
service=$!
for ((tries = 0; tries < 600; tries++)); do
  [ -s "$scratch/stdout" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
base=$(head -1 "$scratch/stdout")
if [ -z "$base" ]; then
  echo "FAIL: the service did not start"
  cat "$scratch/stderr"
  exit 1
fi
# 48 MiB of random bytes make 64 MiB of Base64 text, one line.
head -c $((48 << 20)) /dev/urandom | base64 -w 0 >"$scratch/note.txt"
check "the note is 64 MiB" test "$(stat -c %s "$scratch/note.txt")" -eq $((64 << 20))
if "$quorrel" --server "$base" create --file "$scratch/note.txt" >"$scratch/created" 2>&1; then
  passed=$((passed + 1))
  link=$(awk 'previous == "Share this URL:" { print; exit } { previous = $0 }' "$scratch/created")
  check "the 64 MiB note opens whole" \
    sh -c '"$1" --server "$2" view "$3" --output "$4" && cmp -s "$4" "$5"' _ \
    "$quorrel" "$base" "$link" "$scratch/viewed.txt" "$scratch/note.txt"
else
  echo "FAIL: a 64 MiB note was refused: $(cat "$scratch/created")"
  failed=$((failed + 1))
fi

summary
