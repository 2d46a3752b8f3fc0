#!/bin/sh
# The completion scripts the build writes from the command's own options:
# bash, zsh and fish complete for real (zsh in a terminal of its own).
set -eu
dir=$1
here=$(dirname "$0")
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
# As compinit finds it: _vedrano in a folder of fpath.
functions=$(mktemp -d)
trap 'rm -rf "$functions"' EXIT
cp "$dir/vedrano.zsh" "$functions/_vedrano"
shown=$(timeout 60 zsh -f "$here/zsh_complete.zsh" "$functions" 'vedrano --chann' \
        'vedrano --thr' 'vedrano --channel=' 'vedrano --log-level ')
expect() { echo "$shown" | grep -q -- "$1" || { echo "zsh: no $1 in"; echo "$shown"; exit 1; }; }
expect '^vedrano --chann=>.*> vedrano --channel=$'
expect '^vedrano --thr=>.*vedrano --threshold=$'
expect '^vedrano --channel==>.*=  *any  *first  *luma '
expect '^vedrano --log-level =>.*--log-level  *debug  *error  *info  *warning '
fish -n "$dir/vedrano.fish"
got=$(fish -c "source '$dir/vedrano.fish'; complete -C 'vedrano --thr'" | cut -f1)
test "$got" = --threshold
got=$(fish -c "source '$dir/vedrano.fish'; complete -C 'vedrano --shake '" | cut -f1 | tr '\n' ' ')
test "$got" = "off on "
echo "completion: bash, zsh and fish scripts hold"
