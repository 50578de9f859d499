#!/usr/bin/env bash
# `cpack -G DEB` makes the packages quorrel and quorrel-server with their
# files, computed library dependencies, maintainer, description, version and
# licence. Inspected with dpkg-deb only; nothing is installed on the machine.
# Usage: deb_packages_test.sh BUILD_DIR VERSION WITH_SERVER(ON|OFF)
set -euo pipefail
source "$(dirname "$0")/check_lib.sh"
build=$1 version=$2 with_server=$3
use_scratch

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "0 passed, 1 failed"
  exit 1
fi
arch=$(dpkg --print-architecture)

# inspect PACKAGE "PATH..." "DEPENDENCY..." "ABSENT PATH...": one package.
inspect() {
  local package=$1 paths=$2 dependencies=$3 absent=$4
  local deb=$scratch/${package}_${version}_${arch}.deb
  check "$package: $deb was made" test -f "$deb"
  [ -f "$deb" ] || return 0
  local info contents depends
  info=$(dpkg-deb --info "$deb")
  contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')
  check "$package: name" grep -qx " Package: $package" <<<"$info"
  check "$package: version $version" grep -qx " Version: $version" <<<"$info"
  check "$package: maintainer" grep -qE '^ Maintainer: .+ <.+@.+>$' <<<"$info"
  check "$package: description with a summary and a long part" \
    test "$(sed -n '/^ Description: ./,/^ [A-Z]/p' <<<"$info" | grep -c '^  ')" -ge 2
  # The package names of Depends, without versions.
  depends=$(sed -n 's/^ Depends: //p' <<<"$info" | tr ',' '\n' | awk '{ print $1 }')
  for dependency in $dependencies; do
    check "$package: depends on $dependency (has $(echo $depends))" grep -qxF "$dependency" <<<"$depends"
  done
  for path in $paths; do
    check "$package: contains $path" grep -qx "$path" <<<"$contents"
  done
  for path in $absent; do
    check "$package: does not contain $path" test -z "$(grep -x "$path" <<<"$contents")"
  done
  check "$package: licence is Apache-2.0" \
    sh -c "dpkg-deb --fsys-tarfile '$deb' | tar -xOf - ./usr/share/doc/$package/copyright | grep -qx 'License: Apache-2.0'"
}

inspect quorrel \
  "/usr/bin/quorrel /usr/share/man/man1/quorrel.1 /usr/share/bash-completion/completions/quorrel
   /usr/share/zsh/vendor-completions/_quorrel /usr/share/fish/vendor_completions.d/quorrel.fish
   /usr/share/doc/quorrel/README.md /usr/share/doc/quorrel/SECURITY.md
   /usr/share/doc/quorrel/protocol.md /usr/share/doc/quorrel/LICENSE" \
  "libc6 libstdc++6 libcurl4 libsodium23" \
  "/usr/sbin/quorrel-server /usr/lib/systemd/system/quorrel-server.service"

if [ "$with_server" = ON ]; then
  inspect quorrel-server \
    "/usr/sbin/quorrel-server /usr/share/man/man8/quorrel-server.8
     /usr/lib/systemd/system/quorrel-server.service /etc/default/quorrel-server
     /usr/share/doc/quorrel-server/LICENSE /usr/share/doc/quorrel-server/operating.md
     /usr/share/doc/quorrel-server/examples/quorrel-server.nginx.conf
     /usr/share/bash-completion/completions/quorrel-server
     /usr/share/zsh/vendor-completions/_quorrel-server
     /usr/share/fish/vendor_completions.d/quorrel-server.fish" \
    "libc6 libstdc++6 libsqlite3-0 libsodium23" \
    "/usr/bin/quorrel /usr/share/man/man1/quorrel.1"
  deb=$scratch/quorrel-server_${version}_${arch}.deb
  if [ -f "$deb" ]; then
    check "quorrel-server: the options file is a conffile" \
      sh -c "dpkg-deb --info '$deb' conffiles | grep -qx /etc/default/quorrel-server"
    check "quorrel-server: the description names both databases" \
      sh -c "dpkg-deb --field '$deb' Description | grep -q SQLite &&
             dpkg-deb --field '$deb' Description | grep -q PostgreSQL"
    check "quorrel-server: the unit runs the packaged program" \
      sh -c "dpkg-deb --fsys-tarfile '$deb' | tar -xOf - ./usr/lib/systemd/system/quorrel-server.service |
             grep -qx 'ExecStart=/usr/sbin/quorrel-server .*'"
  fi
fi

summary
