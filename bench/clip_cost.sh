#!/usr/bin/env bash
# CPU seconds (user + system) of a --no-realtime run without and with
# --clip-dir, in pairs so both see the same machine load; prints each pair
# and the medians' ratio.  The sample's people walk from its second frame,
# so one event covers nearly the whole run: the worst case for clips.
# Usage: bench/clip_cost.sh [VEDRANO] [CLIP|bursts1080] [ROUNDS] [OPTION...]
#   OPTIONs go to the run with clips (--clip-encode: the cost of encoding them).
#   bursts1080: the sample scaled to 1920x1080 as H.264 (libx264, a key
#   frame every 2 s as cameras send them): its empty first frame for 3 s,
#   then 2 s of people walking, 16 times, run with --min-cells 3, so that an
#   event, and its clip, starts every 5 s; made here, its clips copy its
#   packets.  (x264's own key frame distance, 250 frames, is 25 s at this
#   rate: clips would be encoded after 10 s.)
set -euo pipefail
vedrano=${1:-build/tools/vedrano}
clip=${2:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
rounds=${3:-5}
shift $(($# < 3 ? $# : 3))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

common=()
if [ "$clip" = bursts1080 ]; then
  graph="[0]split=2[a][b];[a]trim=start_frame=0:end_frame=1,loop=loop=29:size=1,setpts=N/10/TB[s];"
  graph+="[b]trim=start_frame=1:end_frame=21,setpts=N/10/TB[m];"
  graph+="[s][m]concat=n=2:v=1:a=0,loop=loop=15:size=50,setpts=N/10/TB,scale=1920:1080[o]"
  ffmpeg -v error -y -i /usr/share/doc/opencv-doc/examples/data/vtest.avi -filter_complex "$graph" \
    -map "[o]" -r 10 -c:v libx264 -g 20 -pix_fmt yuv420p "$work/bursts1080.mp4"
  clip=$work/bursts1080.mp4
  common=(--min-cells 3)
fi

# CPU seconds of one run; its arguments are added to the command's.
cpu() {
  rm -rf "$work/clips"
  /usr/bin/time -f "%U %S" -o "$work/time" "$vedrano" --no-realtime --quiet "${common[@]}" "$@" "$clip" \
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
