#!/bin/sh
# The completion scripts the build writes from the command's own options:
# bash and fish complete for real, zsh's parses.
set -eu
dir=$1
bash -c '
  source "$1"
  complete_line() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _vedrano; echo "${COMPREPLY[*]}"; }
  test "$(complete_line vedrano --gr)" = --grid
  test "$(complete_line vedrano --channel "")" = "first any luma"
  test "$(complete_line vedrano --snapshot-format j)" = jpg
  test "$(complete_line vedrano --grid "")" = ""
  test -n "$(complete_line vedrano --mqtt-)"
' _ "$dir/vedrano.bash"
zsh -n "$dir/vedrano.zsh"
grep -q "^#compdef vedrano" "$dir/vedrano.zsh"
grep -q -- "'--grid=\[" "$dir/vedrano.zsh"
fish -n "$dir/vedrano.fish"
got=$(fish -c "source '$dir/vedrano.fish'; complete -C 'vedrano --thr'" | cut -f1)
test "$got" = --threshold
got=$(fish -c "source '$dir/vedrano.fish'; complete -C 'vedrano --shake '" | cut -f1 | tr '\n' ' ')
test "$got" = "off on "
echo "completion: bash, zsh and fish scripts hold"
