#!/usr/bin/env bash
# CPU seconds (user + system) of a --no-realtime run without and with
# --clip-dir, in pairs so both see the same machine load; prints each pair
# and the medians' ratio.  The sample's people walk from its second frame,
# so one event covers nearly the whole run: the worst case for clips.
# Usage: bench/clip_cost.sh [VEDRANO] [CLIP|bursts1080] [ROUNDS] [OPTION...]
#   OPTIONs go to the run with clips (--clip-encode: the cost of encoding them).
#   bursts1080: the sample scaled to 1920x1080 as H.264 (libx264, its
#   defaults), the people frozen for 3 s of every 5, so that an event, and
#   its clip, starts every 5 s; made here, its clips copy its packets.
set -euo pipefail
vedrano=${1:-build/tools/vedrano}
clip=${2:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
rounds=${3:-5}
shift $(($# < 3 ? $# : 3))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$clip" = bursts1080 ]; then
  sample=/usr/share/doc/opencv-doc/examples/data/vtest.avi
  filters="scale=1920:1080"
  for w in $(seq 0 15); do # 795 frames at 10 a second: 16 windows of 50
    from=$((w * 50 + 20))
    filters+=",freezeframes=first=${from}:last=$((from + 29)):replace=${from}"
  done
  ffmpeg -v error -y -i "$sample" -vf "$filters" -c:v libx264 -pix_fmt yuv420p "$work/bursts1080.mp4"
  clip=$work/bursts1080.mp4
fi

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
  b=$(cpu --clip-dir "$work/clips" "$@")
  clips=$(find "$work/clips" -name '*.mp4' | wc -l)
  without+=("$a") with+=("$b")
  echo "round $r: without clips ${a} s, with clips ${b} s (${clips} clips)"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m0=$(median "${without[@]}") m1=$(median "${with[@]}")
echo "median without clips ${m0} s, with clips ${m1} s, ratio $(awk -v a="$m0" -v b="$m1" 'BEGIN { printf "%.2f", b / a }')"
