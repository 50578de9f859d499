#!/usr/bin/env zsh
# Prints, one per line, the candidates zsh's completion system offers at the
# end of LINE, with the completion functions of DIR first in fpath. Runs an
# interactive zsh on a pseudo-terminal, types LINE and a Tab, and captures
# what the completion functions add instead of inserting it.
# Usage: zsh_complete.zsh DIR LINE
zmodload zsh/zpty || exit 2
zpty shell zsh -f -i
zpty -w shell "PROMPT=''; RPROMPT=''"
zpty -w shell "fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"; local hit
  for hit in $hits; do print -r -- "HIT:$hit"; done
}'
# The markers are written split so that the echoed command lines never match.
zpty -w shell '_capture_end() { print -r -- "HITS""-END"; compstate[insert]=""; compstate[list]=""; }'
zpty -w shell 'comppostfuncs=(_capture_end); print READY""-NOW'
zpty -r shell output '*READY-NOW*'
zpty -n -w shell "$2"$'\t'
zpty -r shell output '*HITS-END*'
print -r -- "$output" | tr -d '\r' | sed -n 's/.*HIT://p'
zpty -d shell
