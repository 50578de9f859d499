# The frame the packaging tests share: checks that are counted rather than
# ending the test at the first failure, the summary that sets its exit
# status, and, for a test that runs the service, a scratch folder removed
# and the service stopped however the test ends.

passed=0 failed=0

# check DESCRIPTION COMMAND...: one assertion, counted; prints DESCRIPTION
# when COMMAND fails.
check() {
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL: $what"; failed=$((failed + 1)); fi
}

# summary: the counts, and success when no check failed.
summary() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# use_scratch: a fresh folder in $scratch, removed on exit after the
# process whose id the test puts in $service, if any, is stopped.
use_scratch() {
  scratch=$(mktemp -d)
  service=
  trap stop_and_clean_up EXIT
}
stop_and_clean_up() {
  [ -z "$service" ] || kill "$service" 2>/dev/null || true
  [ -z "$service" ] || wait "$service" 2>/dev/null || true
  rm -rf "$scratch"
}
