#!/bin/sh
# Installs the build into a temporary prefix, then builds the example C host
# against it with pkg-config and with find_package, and runs both on a clip.
set -eu
build=$1 source=$2 clip=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libvedrano.so.1 | head -n1)")
test -e "$libdir/libvedrano.so.1.1.0" && test -L "$libdir/libvedrano.so"
test -e "$libdir/libvedrano-local.so.1.1.0"
test -x "$prefix/bin/vedrano"
"$prefix/bin/vedrano" --help >/dev/null
test -f "$prefix/include/vedrano.h"
readelf -d "$libdir/libvedrano.so.1.1.0" | grep -q 'SONAME.*\[libvedrano.so.1\]'
readelf -d "$libdir/libvedrano-local.so.1.1.0" | grep -Eq 'R(UN)?PATH.*\[/usr/local/lib\]'
# A shared host needs nothing of OpenCV's development files.
if grep -q opencv "$libdir/pkgconfig/vedrano.pc"; then
  echo "vedrano.pc names OpenCV"
  exit 1
fi
PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs vedrano >/dev/null

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror "$source/examples/host.c" -o "$prefix/host-pc" \
   $(pkg-config --cflags --libs vedrano) -Wl,-rpath,"$libdir"
"$prefix/host-pc" "$clip" > "$prefix/pc.txt"

# find_package
cmake -S "$source/examples" -B "$prefix/cmake-build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
"$prefix/cmake-build/host" "$clip" > "$prefix/cmake.txt"

# Both hosts saw the same grids, and something moved in them.
cmp "$prefix/pc.txt" "$prefix/cmake.txt"
grep -q '^frame 49$' "$prefix/pc.txt"
grep -q '#' "$prefix/pc.txt"
echo "installed package consumed by pkg-config and find_package"
