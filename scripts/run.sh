#!/usr/bin/env bash
# The main job: installs what is needed (Debian 12, as root), builds, and runs
# the vedrano command on camera 0 (or on the sample clip when there is no
# camera) for 300 frames, writing a heat map of where things moved.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVEDRANO_TESTS=OFF -DVEDRANO_BENCHMARKS=OFF -DVEDRANO_COMMAND=ON
cmake --build build-run
out=${VEDRANO_HEATMAP:-$PWD/vedrano-heatmap.png}
./build-run/tools/vedrano --frames 300 --heatmap "$out" "$@"
echo "heat map written to $out"
