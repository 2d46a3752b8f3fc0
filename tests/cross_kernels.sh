#!/bin/sh
# Builds the kernel agreement check with the i686 and arm64 cross compilers
# (kernels only, no OpenCV) and runs it: i686 natively, arm64 under qemu.
# Exit 77 (skipped) when neither cross compiler is installed.
set -eu
src=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
files="$src/tests/kernel_agreement.cpp $src/src/grid_kernels.cpp $src/src/grid_kernels_x86.cpp $src/src/grid_kernels_arm.cpp"
ran=0
if command -v i686-linux-gnu-g++ >/dev/null; then
  # shellcheck disable=SC2086
  i686-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -I"$src/src" -I"$src/include" \
    $files -o "$out/agree-i686"
  echo "i686:"; "$out/agree-i686"
  ran=1
fi
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64-static >/dev/null; then
  # shellcheck disable=SC2086
  aarch64-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$src/src" -I"$src/include" \
    $files -o "$out/agree-arm64"
  echo "arm64:"; qemu-aarch64-static -L /usr/aarch64-linux-gnu "$out/agree-arm64"
  ran=1
fi
[ "$ran" = 1 ] || exit 77
