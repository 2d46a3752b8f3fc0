#!/usr/bin/env bash
# Checks the systemd template unit with systemd-analyze verify, in a root of
# its own that holds the unit, the command where the unit runs it, and the
# system's units it depends on.  Any warning fails, as an error does.
set -euo pipefail
unit=$1 command=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing"; exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc/systemd/system" "$root/usr/local/bin" "$root/usr/lib/systemd"
cp "$unit" "$root/etc/systemd/system/"
cp "$command" "$root/usr/local/bin/vedrano"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
out=$(systemd-analyze verify --root="$root" vedrano@porch.service 2>&1) || {
  echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"; exit 1
fi
echo "vedrano@porch.service verified"
