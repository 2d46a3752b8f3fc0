#!/bin/bash
# The command's throughput beside a bare cv::VideoCapture::read() loop, in one
# run: the sample clip and clips made here from it with ffmpeg (1080p MJPEG,
# 1080p H.264, 4K H.264), at the command's defaults and with the literal rule
# at native size, on all cores and on two (taskset), then 1, 4 and 16
# commands at once.  Prints Markdown tables for docs/performance.md.
#
#   bash scripts/bench-pipeline.sh [BUILD_DIR] [RUNS] [-- extra options for the command]
#
# BENCH_ONLY=TEXT keeps the clips whose name holds TEXT (say "H.264"), and
# BENCH_PASSES the passes named (say "defaults, all;literal, all"), and
# BENCH_SKIP leaves out the sections named (peer, memory, streams, mallocs).
#
# Each figure is the median of RUNS runs (default 5), command and loops
# alternating so that all see the same machine.  The hand-off columns are
# the loop with --handoff against the plain loop: what a reader thread and
# a second thread that reads each frame once cost, with no detection.  Wall time and CPU time
# (user + system, every thread) are those of the whole process, from exec
# to exit, as /usr/bin/time reports them.  The steady columns leave the start
# out (loading the libraries, opening the clip, filling the decoder's
# threads: 0.4 to 1 s of CPU for command and loop alike, which weighs heavily
# on a clip of a few hundred frames and not at all on a camera that runs for
# days): the difference between the whole clip and its first tenth
# (--frames), over the frames between them, for the command and the plain
# loop alike.
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-5}
shift $(($# < 2 ? $# : 2))
[ "${1:-}" = "--" ] && shift
EXTRA=("$@")
COMMAND=$BUILD/tools/vedrano
LOOP=$BUILD/bench/capture_loop
SAMPLE=/usr/share/doc/opencv-doc/examples/data/vtest.avi
for f in "$COMMAND" "$LOOP" "$SAMPLE"; do
    [ -e "$f" ] || { echo "bench-pipeline: $f is missing (build first)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/vedrano-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# 300 frames of the sample clip scaled to 1920x1080: real motion, real detail.
ffmpeg -nostdin -loglevel error -y -i "$SAMPLE" -frames:v 300 -vf scale=1920:1080 \
    -c:v mjpeg -q:v 3 "$WORK/mjpeg-1080p.avi"
ffmpeg -nostdin -loglevel error -y -i "$SAMPLE" -frames:v 300 -vf scale=1920:1080 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$WORK/h264-1080p.mp4"
# The same with a key frame every 2 s, as cameras send (x264's own distance
# is 250 frames: the clip above has two GOPs).
ffmpeg -nostdin -loglevel error -y -i "$SAMPLE" -frames:v 300 -vf scale=1920:1080 \
    -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p "$WORK/h264-1080p-g50.mp4"
ffmpeg -nostdin -loglevel error -y -i "$SAMPLE" -frames:v 150 -vf scale=3840:2160 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p "$WORK/h264-4k.mp4"
CLIPS=("$SAMPLE" "$WORK/mjpeg-1080p.avi" "$WORK/h264-1080p.mp4" "$WORK/h264-1080p-g50.mp4"
       "$WORK/h264-4k.mp4")
NAMES=("sample clip 768x576 MPEG-4 (795 frames)" "1080p MJPEG (300 frames)" "1080p H.264 (300 frames)"
       "1080p H.264, key frame every 2 s (300 frames)" "4K H.264 (150 frames)")
if [ -n "${BENCH_ONLY:-}" ]; then
    for i in "${!NAMES[@]}"; do
        [[ ${NAMES[$i]} == *"$BENCH_ONLY"* ]] || unset "CLIPS[$i]" "NAMES[$i]"
    done
fi
PASSES=${BENCH_PASSES:-"defaults, all;defaults, two;literal, all"}
# The library's literal rule on the source's own pixels.
LITERAL=(--detect-size native --channel first --learn 0 --hold 0 --light-change 1 --shake off)
RULE=()

# One timed run: prints "wall cpu".
timed() {
    /usr/bin/time -f "%e %U %S" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/err" ||
        { cat "$WORK/err" >&2; exit 1; }
    awk '{printf "%s %.3f\n", $1, $2 + $3}' "$WORK/time"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
frames() { "$LOOP" "$1" | awk '{print $2}'; }

# Prints "fps cpu_ms_per_frame" for the command, for the loop and for the
# loop that hands its frames to a second thread, on one clip; then the
# steady fps and CPU per frame of the command and of the loop.
measure() {
    local clip=$1 n short pin=("${@:2}")
    n=$(frames "$clip")
    short=$((n / 10))
    for f in c l h cs ls; do : >"$WORK/$f"; done
    for _ in $(seq "$RUNS"); do
        timed "${pin[@]}" "$COMMAND" --no-realtime "${RULE[@]}" "${EXTRA[@]}" "$clip" >>"$WORK/c"
        timed "${pin[@]}" "$LOOP" "$clip" >>"$WORK/l"
        timed "${pin[@]}" "$LOOP" "$clip" --handoff >>"$WORK/h"
        timed "${pin[@]}" "$COMMAND" --no-realtime "${RULE[@]}" "${EXTRA[@]}" --frames "$short" \
            "$clip" >>"$WORK/cs"
        timed "${pin[@]}" "$LOOP" "$clip" --frames "$short" >>"$WORK/ls"
    done
    for f in c l h; do
        local wall cpu
        wall=$(awk '{print $1}' "$WORK/$f" | median)
        cpu=$(awk '{print $2}' "$WORK/$f" | median)
        awk -v n="$n" -v w="$wall" -v c="$cpu" 'BEGIN {printf "%.1f %.3f ", n / w, 1000 * c / n}'
    done
    for f in c l; do
        local wall cpu wall0 cpu0
        wall=$(awk '{print $1}' "$WORK/$f" | median)
        cpu=$(awk '{print $2}' "$WORK/$f" | median)
        wall0=$(awk '{print $1}' "$WORK/${f}s" | median)
        cpu0=$(awk '{print $2}' "$WORK/${f}s" | median)
        awk -v n="$((n - short))" -v w="$wall" -v c="$cpu" -v w0="$wall0" -v c0="$cpu0" \
            'BEGIN {printf "%.1f %.3f ", (w > w0 ? n / (w - w0) : 0), 1000 * (c - c0) / n}'
    done
    echo
}

echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "Command: vedrano --no-realtime ${EXTRA[*]} CLIP; loop: capture_loop CLIP; hand-off: capture_loop CLIP --handoff; median of $RUNS runs"
echo "Steady: (whole clip - its first tenth, --frames) over the frames between, medians of each"
echo
IFS=';' read -ra PASS_LIST <<<"$PASSES"
for pass in "${PASS_LIST[@]}"; do
    cores=${pass#*, }
    RULE=()
    [ "${pass%%,*}" = literal ] && RULE=("${LITERAL[@]}")
    pin=()
    [ "$cores" = two ] && pin=(taskset -c 0,1)
    if [ ${#RULE[@]} -gt 0 ]; then
        echo "### The literal rule at native size (${RULE[*]}), on $cores cores"
    else
        echo "### The command's defaults, on $cores cores"
    fi
    echo
    echo "| clip | command fps | loop fps | fps ratio | command CPU ms/frame | loop CPU ms/frame | CPU ratio | hand-off fps ratio | hand-off CPU ratio | steady command CPU ms/frame | steady loop CPU ms/frame | steady CPU ratio | steady fps ratio |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for i in "${!CLIPS[@]}"; do
        read -r cf cc lf lc hf hc sf sc tf tc < <(measure "${CLIPS[$i]}" "${pin[@]}")
        awk -v name="${NAMES[$i]}" -v cf="$cf" -v cc="$cc" -v lf="$lf" -v lc="$lc" \
            -v hf="$hf" -v hc="$hc" -v sf="$sf" -v sc="$sc" -v tf="$tf" -v tc="$tc" 'BEGIN {
            printf "| %s | %.0f | %.0f | %.2f× | %.3f | %.3f | %.2f× | %.2f× | %.2f× | %.3f | %.3f | %.2f× | %.2f× |\n",
                   name, cf, lf, cf / lf, cc, lc, cc / lc, hf / lf, hc / lc,
                   sc, tc, (tc > 0 ? sc / tc : 0), (tf > 0 ? sf / tf : 0) }'
    done
    echo
done

skip() { [[ " ${BENCH_SKIP:-} " == *" $1 "* ]]; }

if ! skip peer; then
# The peer a home-automation user runs instead: ffmpeg decoding to a small
# grey picture on a pipe, read by a NumPy running average (bench/numpy_peer.py),
# timed with its ffmpeg, against the command at its defaults.
PEER=$(dirname "$0")/../bench/numpy_peer.py
echo "### The command against an ffmpeg + NumPy peer, defaults, all cores"
echo
echo "| clip | command fps | peer fps | fps ratio | command CPU ms/frame | peer CPU ms/frame | CPU ratio |"
echo "|---|---:|---:|---:|---:|---:|---:|"
RULE=()
for i in "${!CLIPS[@]}"; do
    clip=${CLIPS[$i]}
    n=$(frames "$clip")
    size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 \
        "$clip" | awk -F, '{printf "640x%d", int(640 * $2 / $1 / 2) * 2}')
    : >"$WORK/c"
    : >"$WORK/p"
    for _ in $(seq "$RUNS"); do
        timed "$COMMAND" --no-realtime "${EXTRA[@]}" "$clip" >>"$WORK/c"
        timed /usr/bin/python3 "$PEER" "$clip" "$size" >>"$WORK/p"
    done
    read -r cf cc pf pc < <(for f in c p; do
        wall=$(awk '{print $1}' "$WORK/$f" | median)
        cpu=$(awk '{print $2}' "$WORK/$f" | median)
        awk -v n="$n" -v w="$wall" -v c="$cpu" 'BEGIN {printf "%.1f %.3f ", n / w, 1000 * c / n}'
    done
        echo)
    awk -v name="${NAMES[$i]}" -v cf="$cf" -v cc="$cc" -v pf="$pf" -v pc="$pc" 'BEGIN {
        printf "| %s | %.0f | %.0f | %.2f× | %.3f | %.3f | %.2f× |\n", name, cf, pf, cf / pf, cc, pc, cc / pc }'
done
echo

fi

if ! skip memory; then
# Memory at its peak (VmHWM, the whole process) for one 1080p stream.
echo "### Memory at its peak, one stream (/usr/bin/time %M)"
echo
echo "| clip | command, defaults | command, literal rule | loop |"
echo "|---|---:|---:|---:|"
for i in "${!CLIPS[@]}"; do
    [[ ${NAMES[$i]} == 1080p* ]] || continue
    clip=${CLIPS[$i]}
    peak() { /usr/bin/time -f "%M" -o "$WORK/m" "$@" >/dev/null 2>&1; awk '{printf "%.0f MB", $1 / 1024}' "$WORK/m"; }
    echo "| ${NAMES[$i]} | $(peak "$COMMAND" --no-realtime "${EXTRA[@]}" "$clip") |" \
        "$(peak "$COMMAND" --no-realtime "${LITERAL[@]}" "$clip") | $(peak "$LOOP" "$clip") |"
done
echo

fi

if ! skip streams; then
# Several commands at once on the 1080p MJPEG clip: total frames per second
# from the first start to the last exit.
RULE=()
for i in "${!CLIPS[@]}"; do
[[ ${NAMES[$i]} == 1080p* ]] || continue
clip=${CLIPS[$i]}
echo "### Streams at once ($(basename "$clip"), all cores)"
echo
echo "| streams | total fps, command | total fps, loop | ratio |"
echo "|---:|---:|---:|---:|"
n=$(frames "$clip")
for streams in 1 4 16; do
    line="| $streams"
    rates=()
    for program in command loop; do
        start=$(date +%s.%N)
        pids=()
        for _ in $(seq "$streams"); do
            if [ $program = command ]; then
                "$COMMAND" --no-realtime "${EXTRA[@]}" "$clip" >/dev/null 2>&1 &
            else
                "$LOOP" "$clip" >/dev/null 2>&1 &
            fi
            pids+=($!)
        done
        wait "${pids[@]}"
        end=$(date +%s.%N)
        rates+=("$(awk -v s="$start" -v e="$end" -v n="$n" -v k="$streams" \
            'BEGIN {printf "%.0f", n * k / (e - s)}')")
        line+=" | ${rates[-1]}"
    done
    echo "$line | $(awk -v a="${rates[0]}" -v b="${rates[1]}" 'BEGIN {printf "%.2f×", a / b}') |"
done
echo
done

fi

if ! skip mallocs; then
# Allocations per frame in steady state: the difference between a short and
# a long run of the sample clip (looped), over the frames between them.
echo
echo "### Allocations per frame (malloc calls, whole process, sample clip)"
echo
cc -O2 -shared -fPIC "$(dirname "$0")/../bench/malloc_count.c" -o "$WORK/malloc_count.so"
mallocs() {
    LD_PRELOAD=$WORK/malloc_count.so "$@" 2>&1 >/dev/null | awk '/^mallocs/ {print $2}'
}
echo "| command | per frame |"
echo "|---|---:|"
for json in "" --json; do
    short=$(mallocs "$COMMAND" $json --loop --no-realtime "${EXTRA[@]}" --frames 100 "$SAMPLE")
    long=$(mallocs "$COMMAND" $json --loop --no-realtime "${EXTRA[@]}" --frames 3100 "$SAMPLE")
    echo "| vedrano ${json:-(no output)} | $(awk -v a="$short" -v b="$long" 'BEGIN {printf "%.2f", (b - a) / 3000}') |"
done
fi
