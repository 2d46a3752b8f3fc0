#!/usr/bin/env bash
# The full soak, by hand: 10,000 open/grid/process/close cycles, 1,000,000
# process() calls on one grabber and 10,000 frames in one preview window
# (on $DISPLAY, or on a private Xvfb when none is set).  Needs a build from
# scripts/test.sh (or cmake) in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:$((500 + RANDOM % 400))
  Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  trap 'kill $! 2>/dev/null || true' EXIT
  sleep 1
fi
build/tests/soak "${1:-10000}" "${2:-1000000}" "${3:-10000}"
