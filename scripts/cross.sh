#!/usr/bin/env bash
# The image records, the kernels and the cell evaluation, built without
# OpenCV for 32-bit x86 (run natively) and for arm64 (run under qemu's user
# emulator with the cross sysroot), each with its oracle test.  Debian's
# OpenCV cannot be installed for two architectures at once, hence no more.
set -euo pipefail
cd "$(dirname "$0")/.."
for arch in i686 aarch64; do
  dir=build-cross-$arch
  cmake -S tests/portable -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    --toolchain "$PWD/cmake/toolchains/$arch-linux-gnu.cmake" >/dev/null
  cmake --build "$dir"
  echo "== $arch"
  ctest --test-dir "$dir" --output-on-failure
done
