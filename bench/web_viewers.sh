#!/usr/bin/env bash
# Frames per second of the command serving the dashboard with --no-realtime,
# with no viewer and with four MJPEG viewers, alternating in one session so
# both see the same machine load.  Usage:
#   bench/web_viewers.sh [VEDRANO] [CLIP] [FRAMES] [ROUNDS]
set -euo pipefail
vedrano=${1:-build/tools/vedrano}
clip=${2:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
frames=${3:-10000}
rounds=${4:-3}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# One run; prints its frames per second.  $1: how many MJPEG viewers.
run() {
  local viewers=$1 port pid
  "$vedrano" --serve 127.0.0.1:0 --no-realtime --loop --frames "$frames" "$clip" \
    >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 200); do
    port=$(sed -n 's|.*dashboard is at http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/err")
    [ -n "$port" ] && break
    sleep 0.01
  done
  local curls=()
  for v in $(seq "$viewers"); do
    curl -s -o "$work/viewer$v" "http://127.0.0.1:$port/stream.mjpg" &
    curls+=($!)
  done
  # The run is over when the dashboard says so; then stop it.
  until grep -q "the run has ended" "$work/err"; do sleep 0.05; done
  kill "${curls[@]}" 2>/dev/null || true
  kill -INT "$pid"
  wait "$pid" || true
  local pictures=0
  for v in $(seq "$viewers"); do
    pictures=$((pictures + $(grep -ac -- '--vedranoframe' "$work/viewer$v" || true)))
    rm -f "$work/viewer$v"
  done
  echo "$(sed -n 's/^frames per second: //p' "$work/out") $pictures"
}

none=() four=()
for r in $(seq "$rounds"); do
  read -r fps0 _ < <(run 0)
  read -r fps4 pictures < <(run 4)
  none+=("$fps0")
  four+=("$fps4")
  echo "round $r: no viewer $fps0 fps; four MJPEG viewers $fps4 fps ($pictures pictures received in all)"
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
m0=$(median "${none[@]}") m4=$(median "${four[@]}")
echo "median: no viewer $m0 fps, four MJPEG viewers $m4 fps, ratio $(awk "BEGIN{printf \"%.2f\", $m4 / $m0}")"
