#!/usr/bin/env bash
# The per-camera deployment: the systemd template unit checked with
# systemd-analyze verify (in a root of its own that holds the unit, the
# command where the unit runs it, and the system's units it depends on; any
# warning fails), every example camera config read by the command, with
# its folders, broker and certificate moved into a temporary folder, and the
# dashboard's save under the unit's protections.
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

# The dashboard's "save" under the unit's protections.  ProtectSystem=strict
# leaves writable only the unit's own folders: here a mount namespace of the
# test's own makes every file system read-only but the StateDirectory=, and
# the unit's ExecStartPre= and ExecStart= run in it with %S and /etc/vedrano
# moved into the temporary root.  A save to the file in /etc is refused
# there, which shows the protection holds; the copy in the state folder is
# saved, and the next start keeps it until the file in /etc is edited.
setting() { sed -n "s/^$1=//p" "$unit"; }
grep -qx 'ProtectSystem=strict' "$unit"
if ! unshare -rm true 2>/dev/null; then
  echo "no user namespaces here: the save under the unit's protections is not tried"; exit 77
fi
expand() {
  sed -e 's/%i/porch/g' -e "s#%S#$root/var/lib#g" -e "s#/etc/vedrano#$root/etc/vedrano#g" \
      -e "s#^/usr/bin/vedrano #$command #"
}
state=$root/var/lib/$(setting StateDirectory | expand)
pre=$(setting ExecStartPre | expand)
start=$(setting ExecStart | expand)
workdir=$(setting WorkingDirectory | expand)
test "$workdir" = "$state"
mkdir -p "$root/etc/vedrano" "$state" "$root/log"
cat >"$root/etc/vedrano/porch.toml" <<TOML
source = "$clip"
loop = true
[detection]
grid = "4x3"
[serve]
serve = "127.0.0.1:0"
TOML
cat >"$root/protected.sh" <<'SH'
# As ProtectSystem=strict: the state folder and the test's log writable,
# every other file system read-only.
state=$1 log=$2; shift 2
mount --bind "$state" "$state" && mount --bind "$log" "$log" || exit 1
awk '{print $2, $4}' /proc/self/mounts | while read -r at flags; do
  case $at in /proc*|/sys*|/dev*|"$state"|"$log") continue ;; esac
  keep=$(echo "$flags" | tr ',' '\n' | grep -xE 'nosuid|nodev|noexec' | sed 's/^/,/' | tr -d '\n')
  mount -o "remount,bind,ro$keep" "$at" 2>/dev/null || true
done
if touch "$state/../probe" 2>/dev/null || ! touch "$state/probe"; then
  echo "the namespace is not read-only but for the state folder" >"$log/err.txt"; exit 1
fi
rm "$state/probe"
cd "$state" && exec "$@" 2>"$log/err.txt"
SH
save() { # $1: the --config the command is started with; prints the answer
  rm -f "$root/log/err.txt"
  # shellcheck disable=SC2046,SC2001 # the unit's command line is words
  unshare -rm sh "$root/protected.sh" "$state" "$root/log" sh -c "$pre && exec \"\$@\"" _ \
    $(echo "$start" | sed "s#--config [^ ]*#--config $1#") >/dev/null &
  pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's#.*the dashboard is at http://127.0.0.1:\([0-9]*\)/.*#\1#p' \
           "$root/log/err.txt" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { kill "$pid"; wait "$pid" || true; cat "$root/log/err.txt"; exit 1; }
  curl -s -m 10 -H "Content-Type: application/json" -d "{}" "http://127.0.0.1:$port/api/save" || true
  kill -TERM "$pid"
  wait "$pid" || { echo "the command ended with $?"; cat "$root/log/err.txt"; exit 1; }
}
answer=$(save "$root/etc/vedrano/porch.toml"); echo "save into /etc: $answer"
echo "$answer" | grep -q 'Read-only file system' || {
  echo "a save into /etc was not refused: $answer"; exit 1; }
cmp -s "$root/etc/vedrano/porch.toml" "$state/config.toml"
answer=$(save "$state/config.toml"); echo "save into the state folder: $answer"
echo "$answer" | grep -q "\"saved\":\"$state/config.toml\"" || { echo "not saved: $answer"; exit 1; }
grep -q '^\[detection.masked\]' "$state/config.toml" || { cat "$state/config.toml"; exit 1; }
# The next start keeps what was saved; an edit in /etc wins at the one after.
sh -c "$pre"
grep -q '^\[detection.masked\]' "$state/config.toml"
touch -d '+1 minute' "$root/etc/vedrano/porch.toml"
sh -c "$pre"
cmp -s "$root/etc/vedrano/porch.toml" "$state/config.toml"
echo "the dashboard's save writes the state folder's copy under the unit's protections"
