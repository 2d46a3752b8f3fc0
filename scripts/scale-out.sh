#!/usr/bin/env bash
# The scale-out check, by hand (not in CI): N vedrano processes (64 by
# default) on N looped clips at once, all publishing to one mosquitto on
# loopback with motion events on (and frequent: --event-gap 0, --min-cells 6).  It counts every process's event lines
# (its --json output) against the events that reached the broker, samples
# each process's resident memory over the run and tells the CPU time of the
# processes and of the broker.  Needs a build in build/ (or VEDRANO=path).
#   scripts/scale-out.sh [PROCESSES] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-64}
seconds=${2:-300}
vedrano=${VEDRANO:-build/tools/vedrano}
sample=/usr/share/doc/opencv-doc/examples/data/vtest.avi
work=$(mktemp -d /tmp/vedrano-scale-XXXXXX)
pids=()
broker=
subscriber=
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [ -n "$subscriber" ] && kill "$subscriber" 2>/dev/null || true
  [ -n "$broker" ] && kill "$broker" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Small clips: 320x240, 10 s each, from different places in the sample.
for ((i = 0; i < count; i++)); do
  ffmpeg -nostdin -loglevel error -y -ss $((i * 60 / count)) -t 10 -i "$sample" \
    -vf scale=320:240 -c:v mjpeg -q:v 5 "$work/clip$i.avi"
done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'persistence false\nlistener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n' \
  "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker=$!
for _ in $(seq 50); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
mosquitto_sub -p "$port" -q 1 -t 'scale/+/event' -v >"$work/broker-events.txt" &
subscriber=$!
sleep 1

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

for ((i = 0; i < count; i++)); do
  "$vedrano" "$work/clip$i.avi" --loop --json --event-gap 0 --min-cells 6 \
    --mqtt "mqtt://127.0.0.1:$port/scale" --name "cam$i" \
    >"$work/out$i.json" 2>"$work/err$i.txt" &
  pids+=($!)
done
# Past the start (every process has written frames, and 10 s more), so the
# first sample is the running process's memory.
for ((i = 0; i < count; i++)); do
  for _ in $(seq 600); do grep -q '"type":"frame"' "$work/out$i.json" && break; sleep 0.1; done
done
sleep 10
broker_cpu0=$(cpu "$broker")
declare -A cpu0
line=0
for p in "${pids[@]}"; do line+=" $(rss "$p")"; cpu0[$p]=$(cpu "$p"); done
echo "$line" >"$work/rss.txt"
start=$(date +%s)
while (($(date +%s) - start < seconds)); do
  left=$((seconds - ($(date +%s) - start)))
  sleep $((left < 30 ? left : 30))
  line="$(($(date +%s) - start))"
  for p in "${pids[@]}"; do line+=" $(rss "$p")"; done
  echo "$line" >>"$work/rss.txt"
done
elapsed=$(($(date +%s) - start))
broker_cpu1=$(cpu "$broker")
total_cpu=0
for p in "${pids[@]}"; do total_cpu=$((total_cpu + $(cpu "$p") - ${cpu0[$p]})); done

for p in "${pids[@]}"; do kill -TERM "$p"; done
status=0
for p in "${pids[@]}"; do wait "$p" || status=$?; done
pids=()
sleep 2
kill "$subscriber"
wait "$subscriber" 2>/dev/null || true
subscriber=

sent=0 arrived=0 short=0
for ((i = 0; i < count; i++)); do
  s=$(grep -c '"type":"event"' "$work/out$i.json" || true)
  a=$(grep -c "^scale/cam$i/event " "$work/broker-events.txt" || true)
  sent=$((sent + s))
  arrived=$((arrived + a))
  ((a < s)) && short=$((short + 1)) && echo "cam$i: $s event lines, $a on the broker"
done

echo "processes: $count for $elapsed s (last exit status seen: $status)"
echo "event lines: $sent written, $arrived on the broker, $short processes short"
awk 'NR == 1 { for (i = 2; i <= NF; i++) f[i] = $i }
     { last = $0 }
     END { n = split(last, l, " "); max = -1e9; min = 1e9; sum = 0; lo = 1e9; hi = 0
           for (i = 2; i <= n; i++) { d = l[i] - f[i]; sum += d; if (d > max) max = d; if (d < min) min = d
                                      if (f[i] < lo) lo = f[i]; if (f[i] > hi) hi = f[i] }
           printf "resident memory per process: %d to %d KiB at the start; change to the end %d KiB mean, %d to %d KiB\n",
                  lo, hi, sum / (n - 1), min, max }' "$work/rss.txt"
echo "rss samples (seconds, then KiB per process) in $work/rss.txt"
awk -v t="$ticks" -v e="$elapsed" -v n="$count" -v c="$total_cpu" -v b0="$broker_cpu0" -v b1="$broker_cpu1" \
  'BEGIN { printf "CPU: processes %.1f%% of one core each on average (%.1f cores in all); broker %.1f%% of one core\n",
           100 * c / t / e / n, c / t / e, 100 * (b1 - b0) / t / e }'
((short == 0 && sent > 0))
