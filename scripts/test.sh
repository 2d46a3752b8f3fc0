#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), builds,
# starts a virtual display for the real-window tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=${VEDRANO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVEDRANO_TESTS=ON -DVEDRANO_BENCHMARKS=ON -DVEDRANO_COMMAND=ON
cmake --build "$build"

# A private X server for the tests that open a real window.
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
export DISPLAY=$display

ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
