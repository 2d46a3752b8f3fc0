#!/usr/bin/env bash
# Frames a second of a --no-realtime run without toggles, with a flood of
# /vedrano/mask toggles over loopback OSC (random cells, sent as fast as one
# sender can for the whole run), and with a like flood to an address the
# listener ignores: the last one is what receiving the flood costs the
# machine, so the masks' own cost is the gap between the two floods.  Also
# the detector thread's own CPU milliseconds a frame (the main thread's, read
# from /proc while it runs), which a busy machine disturbs less.  In rounds,
# so that all three see the same machine load; prints each round and the
# medians.
# Usage: bench/mask_flood.sh [VEDRANO] [CLIP] [GRID] [ROUNDS]
set -euo pipefail
vedrano=${1:-build/tools/vedrano}
clip=${2:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
grid=${3:-80x60}
rounds=${4:-3}
work=$(mktemp -d)
sender=
trap '[ -n "$sender" ] && kill "$sender" 2>/dev/null; rm -rf "$work"' EXIT
cols=${grid%x*} rows=${grid#*x}

cat >"$work/flood.py" <<'PY'
import random, signal, socket, struct, sys
port, address, cols, rows = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3]), int(sys.argv[4])
sent = 0
def done(*_):
    print(sent, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
head = address + b"\0" * (4 - len(address) % 4) + b",ii\0"
cells = [head + struct.pack(">ii", random.randrange(cols), random.randrange(rows))
         for _ in range(200000)]
while True:
    for m in cells:
        try:
            s.sendto(m, ("127.0.0.1", port))
        except OSError:  # the receiver is not up yet, or is gone
            pass
        sent += 1
PY

# Frames a second of one run: "quiet", or a flood to /vedrano/mask ("mask")
# or to an address nothing takes ("ignored").  The toggles sent go to $work/count.
run() {
  local port=$((20000 + RANDOM % 30000)) start end frames
  if [ "$1" != quiet ]; then
    local address=/vedrano/mask
    [ "$1" = ignored ] && address=/vedrano/nothing
    python3 "$work/flood.py" "$port" "$address" "$cols" "$rows" >"$work/sent" &
    sender=$!
  fi
  start=$(date +%s.%N)
  "$vedrano" --no-realtime --json --grid "$grid" --osc-listen "127.0.0.1:$port" "$clip" \
    >/dev/null 2>"$work/err" &
  local pid=$! ticks=0 t
  while t=$(awk '{ print $14 + $15 }' "/proc/$pid/task/$pid/stat" 2>/dev/null); do
    ticks=$t
    sleep 0.05
  done
  wait "$pid" || { cat "$work/err" >&2; exit 1; }
  end=$(date +%s.%N)
  if [ -n "$sender" ]; then
    kill -TERM "$sender"
    wait "$sender" || true
    sender=
    cat "$work/sent" >"$work/count"
  fi
  frames=$(grep -oE 'after [0-9]+ processed frames' "$work/err" | grep -oE '[0-9]+')
  awk -v f="$frames" -v a="$start" -v b="$end" -v t="$ticks" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f/%.2f\n", f / (b - a), 1000 * t / hz / f }'
}

quiet=() masks=() ignored=()
for r in $(seq "$rounds"); do
  a=$(run quiet)
  b=$(run mask)
  n=$(cat "$work/count")
  c=$(run ignored)
  quiet+=("$a") masks+=("$b") ignored+=("$c")
  echo "round $r (frames/s / detector ms a frame): $a without a flood, $b with $n toggles," \
    "$c with a like flood of ignored messages"
done
# The median of field $1 (1: frames/s, 2: ms a frame) of the rest.
median() {
  local f=$1
  shift
  printf '%s\n' "$@" | cut -d/ -f"$f" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
for f in 1 2; do
  echo "grid $grid, median $([ $f = 1 ] && echo frames/s || echo 'detector ms a frame'):" \
    "$(median $f "${quiet[@]}") without a flood, $(median $f "${masks[@]}") with toggles," \
    "$(median $f "${ignored[@]}") with ignored messages"
done
