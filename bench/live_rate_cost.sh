#!/bin/sh
# CPU seconds the command spends on a live 1080p H.264 RTSP stream, for each
# set of options given: the sample clip scaled to 1920x1080 at 25 fps (x264's
# defaults, so B-frames), served by tests/rtsp_server.py on loopback.
#
#   bench/live_rate_cost.sh build/tools/vedrano SECONDS "" "--detect-fps 5" "--fps 5"
#
# Prints, per set, CPU seconds per wall second and the frames processed.
set -eu
command=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
clip=${TMPDIR:-/tmp}/vedrano-bench-vtest-1080p.mp4
if [ ! -e "$clip" ]; then
  ffmpeg -nostdin -loglevel error -y -i /usr/share/doc/opencv-doc/examples/data/vtest.avi \
    -vf scale=1920:1080,fps=25 -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p "$clip"
fi
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 "$here/tests/rtsp_server.py" --port "$port" --clip "$clip" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null' EXIT
sleep 2
ticks=$(getconf CLK_TCK)
for options in "$@"; do
  out=$(mktemp)
  # shellcheck disable=SC2086
  "$command" --json --no-reconnect $options "rtsp://127.0.0.1:$port/test" >"$out" 2>/dev/null &
  pid=$!
  sleep "$seconds"
  # utime and stime, fields 14 and 15 of /proc/PID/stat
  cpu=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill -TERM $pid
  wait $pid || true
  frames=$(grep -c '"type":"frame"' "$out" || true)
  rm -f "$out"
  echo "options [$options]: $(echo "$cpu $ticks $seconds" | awk '{printf "%.3f", $1 / $2 / $3}') CPU s per s, $frames frames in $seconds s"
done
