#!/bin/sh
# Every long option that `vedrano --help` prints appears in the manual page
# and in the bash completion, so the three stay in step.
set -eu
command=$1 manual=$2 completion=$3
options=$("$command" --help | grep -oE '(^|[ ,])--[a-z][a-z0-9-]*' | sed 's/^[ ,]//' | sort -u)
test -n "$options"
missing=0
for option in $options; do
  # In roff a minus is written \-; the name must end there (--pre is not
  # --preview, --reconnect not --reconnect-for).
  roff=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
  if ! grep -qE -- "$roff([^a-z0-9\\]|$)" "$manual"; then
    echo "$option is not in $(basename "$manual")"
    missing=1
  fi
  if ! grep -qE -- "(^|[ \"'])$option([ \"'=]|$)" "$completion"; then
    echo "$option is not in $(basename "$completion")"
    missing=1
  fi
done
exit $missing
