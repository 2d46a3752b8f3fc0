#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), then:
#  1. builds and runs every test (memcheck, the fuzz corpus replay and a short
#     soak among them) on a private virtual X display;
#  2. builds and runs the whole suite again with ASan, UBSan and LSan;
#  3. builds the libFuzzer target with clang and fuzzes for 60 seconds, beside 2;
#  4. cross-builds the records, kernels and evaluation for i686 and arm64 and
#     runs their oracle tests (natively and under qemu), beside 2 as well.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase says how long it took, so a slow run shows where the time went.
phase() { echo "== [${SECONDS}s] $*"; }
bash scripts/deps.sh
jobs=$(nproc)

# The dashboard's browser test: puppeteer-core from npm drives Debian's
# chromium (no browser is downloaded).  Node comes from Debian when the
# machine has none.
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nodejs npm
fi
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix tests/web --no-audit --no-fund

phase "build: Release"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVEDRANO_TESTS=ON -DVEDRANO_BENCHMARKS=ON -DVEDRANO_COMMAND=ON
cmake --build build
phase "build: sanitizers"
# Line tables are all a sanitizer's report needs: full debug information took
# a third more of this build's time.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DVEDRANO_SANITIZE=ON -DVEDRANO_TESTS=ON -DVEDRANO_BENCHMARKS=OFF -DVEDRANO_COMMAND=ON
cmake --build build-asan
phase "build: fuzzer"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEDRANO_FUZZ=ON -DVEDRANO_TESTS=OFF \
  -DVEDRANO_BENCHMARKS=OFF -DVEDRANO_COMMAND=OFF
cmake --build build-fuzz --target fuzz_calls

# A private X server for the tests that open a real window.
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
export DISPLAY=$display

phase "tests"
# A test that fails is run once more, and the run fails only if it fails
# again: the bounds on wall-clock time in a few tests can lose to a machine
# shared with other builds.  Both attempts' output stays in the log.
ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2

# The cross builds and the fuzzer need a few cores at most, and the sanitizer
# run's bounds on time are stretched: they share the machine with it.
phase "tests under ASan, UBSan and LSan, beside the cross builds and 60 s of fuzzing"
CMAKE_BUILD_PARALLEL_LEVEL=4 bash scripts/cross.sh >"$work/cross.log" 2>&1 &
cross=$!
cp -r tests/fuzz/corpus "$work/corpus"
build-fuzz/tests/fuzz/fuzz_calls -max_total_time=60 -malloc_limit_mb=512 -max_len=512 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" 2>"$work/fuzz.log" &
fuzz=$!
trap 'kill $xvfb $cross $fuzz 2>/dev/null || true; rm -rf "$work"' EXIT

# OpenCV's gphoto2 back end leaks while probing USB for a camera and unloads
# the leaking modules before exit, so no suppression can name them: it stays
# off for this run.  tests/lsan.supp holds the only suppressions, for leaks
# inside fontconfig, D-Bus and Qt behind the window and glib behind GStreamer.
OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0 \
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --repeat until-pass:2

phase "cross builds: i686 and arm64"
status=0
wait $cross || status=$?
cat "$work/cross.log"
if [ "$status" -ne 0 ]; then
  echo "the cross builds failed"
  exit 1
fi

phase "fuzzing"
status=0
wait $fuzz || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/fuzz.log"
  echo "the fuzzer found a failure; the input is kept in tests/fuzz/crashes:"
  mkdir -p tests/fuzz/crashes
  cp "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-* tests/fuzz/crashes/ 2>/dev/null || true
  ls tests/fuzz/crashes
  exit 1
fi
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$work/fuzz.log"
echo "fuzzing: no failure found"
phase "done"
