#!/usr/bin/env bash
# `cmake --install` lays out every file where a system expects it, each
# component on its own, and writes the systemd unit for the prefix used.
# Usage: install_layout_test.sh BUILD_DIR VERSION WITH_SERVER(ON|OFF)
set -euo pipefail
source "$(dirname "$0")/check_lib.sh"
build=$1 version=$2 with_server=$3
use_scratch
same() {  # same DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else
    echo "FAIL: $1"
    diff <(echo "$2") <(echo "$3") || true
    failed=$((failed + 1))
  fi
}
install_to() {  # install_to DESTDIR PREFIX [--component NAME]
  local destdir=$1 prefix=$2
  shift 2
  DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" "$@" >/dev/null
}
files_in() { (cd "$1" && find . -type f | sed 's|^\./||' | sort); }

client_files="usr/bin/quorrel
usr/share/bash-completion/completions/quorrel
usr/share/doc/quorrel/CHANGELOG.md
usr/share/doc/quorrel/LICENSE
usr/share/doc/quorrel/NOTICE
usr/share/doc/quorrel/README.md
usr/share/doc/quorrel/SECURITY.md
usr/share/doc/quorrel/copyright
usr/share/doc/quorrel/protocol.md
usr/share/fish/vendor_completions.d/quorrel.fish
usr/share/man/man1/quorrel.1
usr/share/zsh/vendor-completions/_quorrel"
server_files="etc/default/quorrel-server
usr/lib/systemd/system/quorrel-server.service
usr/sbin/quorrel-server
usr/share/bash-completion/completions/quorrel-server
usr/share/doc/quorrel-server/CHANGELOG.md
usr/share/doc/quorrel-server/LICENSE
usr/share/doc/quorrel-server/NOTICE
usr/share/doc/quorrel-server/copyright
usr/share/doc/quorrel-server/examples/quorrel-server.nginx.conf
usr/share/doc/quorrel-server/operating.md
usr/share/doc/quorrel-server/protocol.md
usr/share/fish/vendor_completions.d/quorrel-server.fish
usr/share/man/man8/quorrel-server.8
usr/share/zsh/vendor-completions/_quorrel-server"

install_to "$scratch/client" /usr --component client
same "client component files" "$client_files" "$(files_in "$scratch/client")"
check "installed quorrel runs" test "$("$scratch/client/usr/bin/quorrel" --version)" = "quorrel $version"

# Each shell finds the completion where it was installed, the way it loads
# completions on demand.
share=$scratch/client/usr/share
check "bash-completion loads the installed completion" test \
  "$(XDG_DATA_DIRS=$share:/usr/share bash -c 'source /usr/share/bash-completion/bash_completion
      _completion_loader quorrel; complete -p quorrel')" = "complete -F _quorrel quorrel"
check "zsh's compinit finds the installed completion" test \
  "$(zsh -f -c "fpath=('$share/zsh/vendor-completions' \$fpath); autoload -Uz compinit
      compinit -u -D; print -r -- \$_comps[quorrel]")" = _quorrel
check "fish loads the installed completion" test \
  "$(HOME=$scratch XDG_DATA_DIRS=$share:/usr/share PATH=$scratch/client/usr/bin:$PATH \
      fish -c 'complete -C "quorrel cre"' | cut -f1)" = create

if [ "$with_server" = ON ]; then
  install_to "$scratch/all" /usr
  same "all files" "$(sort <<<"$client_files"$'\n'"$server_files")" "$(files_in "$scratch/all")"

  install_to "$scratch/server" /usr --component server
  same "server component files" "$server_files" "$(files_in "$scratch/server")"
  share=$scratch/server/usr/share
  check "bash-completion loads the service's completion" test \
    "$(XDG_DATA_DIRS=$share:/usr/share bash -c 'source /usr/share/bash-completion/bash_completion
        _completion_loader quorrel-server; complete -p quorrel-server')" = \
    "complete -F _quorrel-server quorrel-server"
  check "zsh's compinit finds the service's completion" test \
    "$(zsh -f -c "fpath=('$share/zsh/vendor-completions' \$fpath); autoload -Uz compinit
        compinit -u -D; print -r -- \$_comps[quorrel-server]")" = _quorrel-server
  check "fish loads the service's completion" test \
    "$(HOME=$scratch XDG_DATA_DIRS=$share:/usr/share PATH=$scratch/server/usr/sbin:$PATH \
        fish -c 'complete -C "quorrel-server adm"' | cut -f1)" = admin
  check "the guide names the example site where it is installed" \
    grep -q /usr/share/doc/quorrel-server/examples/quorrel-server.nginx.conf \
    "$share/doc/quorrel-server/operating.md"
  unit=$scratch/server/usr/lib/systemd/system/quorrel-server.service
  check "unit runs the installed program" grep -qx 'ExecStart=/usr/sbin/quorrel-server .*' "$unit"
  check "unit reads the options file" grep -qx 'EnvironmentFile=-/etc/default/quorrel-server' "$unit"

  # Another prefix: the unit follows it.
  install_to "$scratch/local" /usr/local --component server
  unit=$scratch/local/usr/local/lib/systemd/system/quorrel-server.service
  check "unit under /usr/local runs its program" grep -qx 'ExecStart=/usr/local/sbin/quorrel-server .*' "$unit"
  check "options file under /usr/local/etc" test -f "$scratch/local/usr/local/etc/default/quorrel-server"

  # Installing again keeps an options file the administrator edited.
  echo 'QUORREL_SERVER_OPTIONS="--max-body 1M"' >"$scratch/server/etc/default/quorrel-server"
  install_to "$scratch/server" /usr --component server
  check "an edited options file is kept" grep -q -- '--max-body 1M' "$scratch/server/etc/default/quorrel-server"
fi

summary
