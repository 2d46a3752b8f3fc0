#!/usr/bin/env bash
# CPU seconds (user + system) of a --no-realtime run without and with
# --clip-dir, in pairs so both see the same machine load; prints each pair
# and the medians' ratio.  The sample's people walk from its second frame,
# so one event covers nearly the whole run: the worst case for clips.
# Usage: bench/clip_cost.sh [VEDRANO] [CLIP] [ROUNDS]
#   (a 1080p H.264 sample: ffmpeg -i vtest.avi -vf scale=1920:1080 -c:v libx264 vtest1080.mp4)
set -euo pipefail
vedrano=${1:-build/tools/vedrano}
clip=${2:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CPU seconds of one run; its arguments are added to the command's.
cpu() {
  rm -rf "$work/clips"
  /usr/bin/time -f "%U %S" -o "$work/time" "$vedrano" --no-realtime --quiet "$@" "$clip" \
    >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%.3f\n", $1 + $2 }' "$work/time"
}

without=() with=()
for r in $(seq "$rounds"); do
  a=$(cpu)
  b=$(cpu --clip-dir "$work/clips")
  without+=("$a") with+=("$b")
  echo "round $r: without clips ${a} s, with clips ${b} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m0=$(median "${without[@]}") m1=$(median "${with[@]}")
echo "median without clips ${m0} s, with clips ${m1} s, ratio $(awk -v a="$m0" -v b="$m1" 'BEGIN { printf "%.2f", b / a }')"
