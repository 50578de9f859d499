#!/usr/bin/env bash
# The server package's maintainer scripts, run as dpkg runs them on a scratch
# root (DPKG_ROOT): after installing, enabling the unit with systemctl's
# link, removing and purging, nothing of the enablement is left behind.
# Skipped (77) where deb-systemd-helper is missing.
# Usage: maintainer_scripts_test.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/check_lib.sh"
source_dir=$1
if ! command -v deb-systemd-helper >/dev/null; then
  echo "deb-systemd-helper is not installed: skipped"
  exit 77
fi
scripts=$source_dir/packaging/debian/server
use_scratch
root=$scratch
unit=usr/lib/systemd/system/quorrel-server.service
link=etc/systemd/system/multi-user.target.wants/quorrel-server.service
mkdir -p "$root/$(dirname "$unit")" "$root/$(dirname "$link")"
cp "$source_dir/packaging/systemd/quorrel-server.service" "$root/$unit"
export DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=quorrel-server
run() { DPKG_MAINTSCRIPT_NAME=$1 sh "$scripts/$1" "$2"; }

run postinst configure
ln -s "/$unit" "$root/$link"  # systemctl enable quorrel-server
run prerm remove
rm "$root/$unit"
run postrm remove
check "removing keeps the administrator's enablement" test -L "$root/$link"
run postrm purge
check "purging removes the enablement link" test ! -e "$root/$link" -a ! -L "$root/$link"
left=$(find "$root" -path "$root/usr" -prune -o \( -type f -o -type l \) -print)
check "purging leaves no state behind (left: $left)" test -z "$left"
summary
