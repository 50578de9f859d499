#!/usr/bin/env bash
# What the README, docs/operating.md, the manual page, the unit and the
# programs' own help say about running the service agrees with what the
# programs do. Each line of the table below is one statement checked.
# Usage: operator_docs_test.sh SOURCE_DIR QUORREL_SERVER GENERATED_DIR
set -euo pipefail
source "$(dirname "$0")/check_lib.sh"
source_dir=$1 server=$2 generated=$3
# The text of a document with its lines joined and roff's \- undone, so
# that a phrase may span lines.
flat() { sed 's/\\-/-/g' "$1" | tr '\n' ' ' | tr -s ' '; }
says() { grep -qF -- "$2" <<<"$1"; }
not_says() { ! grep -qF -- "$2" <<<"$1"; }

readme=$(flat "$source_dir/README.md")
guide=$(flat "$source_dir/docs/operating.md")
man=$(flat "$generated/quorrel-server.8")
unit=$(cat "$source_dir/packaging/systemd/quorrel-server.service")
help=$("$server" --help | tr '\n' ' ' | tr -s ' ')
admin_help=$("$server" admin --help | tr '\n' ' ' | tr -s ' ')

# Certificate reload: the unit sends SIGHUP, and every document says so.
check "the unit reloads with SIGHUP" grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' \
  "$source_dir/packaging/systemd/quorrel-server.service"
check "operating.md: systemctl reload reads the certificate again" says "$guide" "systemctl reload quorrel-server"
check "man page: the certificate is read again on SIGHUP" says "$man" "and again on SIGHUP"
check "man page: no longer says a restart is needed" not_says "$man" "restart the service after renewing"

# The options rule the unit relies on.
check "unit: the last of a repeated option wins" says "$unit" "The last of a repeated option wins"
check "--help: an option given twice takes its last value" says "$help" "An option given twice takes its last value"
check "man page: the last of a repeated option wins" says "$man" "the last of a repeated option wins"

# Rate limits are per instance, with how to size them.
check "--help: rate limits per instance" says "$help" "give each the budget divided by N"
check "man page: rate limits per instance" says "$man" "give each instance the budget divided by N"
check "operating.md: rate limits per instance" says "$guide" "Give each instance the budget divided by N"

# PostgreSQL: the role and the database, with least privilege.
check "operating.md: creates the role" says "$guide" "createuser --no-superuser --no-createdb --no-createrole"
check "operating.md: creates the database owned by it" says "$guide" "createdb --owner=quorrel quorrel"

# admin's help and usage errors.
check "admin --help: --db must exist" says "$admin_help" "which must exist"
check "admin --help: --db is not created" not_says "$admin_help" "SQLite database file, created if missing"
usage=$("$server" admin ban 2>&1 || true)
check "an unknown admin command points at admin --help" says "$usage" "Try 'quorrel-server admin --help'"

# The README on the client.
check "README: create's confirmation is a result on standard output" \
  says "$readme" "what \`create\`, \`report\` and \`contact\` print on success, their confirmation lines included"
check "README: no blanket 'confirmations to standard error'" \
  not_says "$readme" "warnings and confirmations to standard error"
check "README: a link is opened on the --server service, with a warning" \
  says "$readme" "every command goes to its \`--server\` value, or to the default when there is none, whatever service a link names"
check "README: no promise that a link opens where it says" not_says "$readme" "a link always opens where it says"
check "README: a wrong --password spends a view" says "$readme" "with a wrong \`--password\`"
check "README: a loopback quick start comes before the TLS example" \
  test "$(grep -n -- '--listen 127.0.0.1:8080' "$source_dir/README.md" | head -1 | cut -d: -f1)" \
  -lt "$(grep -n -- '--listen 0.0.0.0:8443' "$source_dir/README.md" | head -1 | cut -d: -f1)"

summary
