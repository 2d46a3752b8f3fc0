#!/usr/bin/env bash
# The per-camera deployment: the systemd template unit checked with
# systemd-analyze verify (in a root of its own that holds the unit, the
# command where the unit runs it, and the system's units it depends on; any
# warning fails), and every example camera config read by the command, with
# its folders, broker and certificate moved into a temporary folder.
set -euo pipefail
unit=$1 command=$2 cameras=$3 clip=$4
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

for config in "$cameras"/*.toml; do
  name=$(basename "$config" .toml)
  mkdir -p "$root/$name"
  # A certificate of its own: a file that holds none is refused at start.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=vedrano-test -keyout "$root/$name/ca.key" -out "$root/$name/ca.pem" 2>/dev/null
  # No name is looked up: the broker becomes a closed port on loopback.
  sed -e "s#/var/lib/vedrano/$name#$root/$name#g" \
      -e "s#/etc/vedrano/[a-z-]*\.pem#$root/$name/ca.pem#g" \
      -e "s#mqtt\(s\?\)://[^\"]*#mqtt\1://127.0.0.1:1/test#g" "$config" > "$root/$name/config.toml"
  if ! out=$("$command" --config "$root/$name/config.toml" --frames 3 --no-realtime "$clip" 2>&1 >/dev/null); then
    echo "$config is not accepted:"; echo "$out"; exit 1
  fi
  echo "$config accepted"
done

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing"; exit 77
fi
mkdir -p "$root/etc/systemd/system" "$root/usr/bin" "$root/usr/lib/systemd"
cp "$unit" "$root/etc/systemd/system/"
cp "$command" "$root/usr/bin/vedrano"
cp /usr/bin/cp "$root/usr/bin/cp"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
# Documentation=man:vedrano(1) is looked up with man, in the root's pages.
mkdir -p "$root/usr/share/man/man1"
cp "$(dirname "$unit")/../docs/vedrano.1" "$root/usr/share/man/man1/"
out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" vedrano@porch.service 2>&1) || {
  echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"; exit 1
fi
echo "vedrano@porch.service verified"
