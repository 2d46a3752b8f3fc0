#!/bin/sh
# Builds the Debian packages of the build tree with CPack, unpacks them into a
# temporary root with dpkg-deb -x, then builds the example C host against the
# unpacked header and library through pkg-config alone (OpenCV's .pc out of
# sight) and runs it on a clip.
set -eu
build=$1 source=$2 clip=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
for package in libvedrano1 libvedrano-dev vedrano; do
  deb=$(ls "$work"/debs/${package}_*.deb)
  test "$(dpkg-deb -f "$deb" Package)" = "$package"
  dpkg-deb -x "$deb" "$work/root"
done
# dpkg-shlibdeps named the libraries' own dependencies; the others need the
# libraries' package.
dpkg-deb -f "$work"/debs/libvedrano1_*.deb Depends | grep -q 'libopencv-core[0-9]'
# highgui only through the window module, which dpkg-shlibdeps reads too.
dpkg-deb -f "$work"/debs/libvedrano1_*.deb Depends | grep -q 'libopencv-highgui[0-9]'
dpkg-deb -f "$work"/debs/libvedrano-dev_*.deb Depends | grep -q 'libvedrano1 (='
dpkg-deb -f "$work"/debs/vedrano_*.deb Depends | grep -q 'libvedrano1 (='
# Each file in the package it belongs to, and nowhere else.
for f in usr/lib/libvedrano.so.1 usr/lib/libvedrano-local.so.1 usr/lib/vedrano1/window-highgui.so; do
  dpkg-deb -c "$work"/debs/libvedrano1_*.deb | grep -qE "\./$f( |$)"
done
dpkg-deb -c "$work"/debs/libvedrano-dev_*.deb | grep -q './usr/include/vedrano.h$'
dpkg-deb -c "$work"/debs/libvedrano-dev_*.deb | grep -q './usr/lib/libvedrano.so -> '
if dpkg-deb -c "$work"/debs/libvedrano-dev_*.deb | grep -q 'libvedrano.so.1.1.0$'; then
  echo "the library itself is in libvedrano-dev"
  exit 1
fi
test -f "$work/root/usr/share/man/man1/vedrano.1"
test -f "$work/root/usr/share/bash-completion/completions/vedrano"
test -f "$work/root/usr/lib/cmake/vedrano/vedranoConfig.cmake"

root=$work/root/usr
# Only the unpacked vedrano.pc is visible: no OpenCV development files needed.
export PKG_CONFIG_LIBDIR="$root/lib/pkgconfig"
unset PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs vedrano)
cc -std=c11 -Wall -Wextra -Werror "$source/examples/host.c" -o "$work/host" $flags \
   -Wl,-rpath,"$root/lib"
ldd "$work/host" | grep -q "$root/lib/libvedrano.so.1"
"$work/host" "$clip" >"$work/host.txt"
grep -q '^frame 49$' "$work/host.txt"
grep -q '#' "$work/host.txt"
# The packaged command finds the packaged library beside it.
"$root/bin/vedrano" --help >/dev/null
ldd "$root/bin/vedrano" | grep -q "$root/bin/../lib/libvedrano.so.1"
echo "packages built, unpacked and used by a host: $(ls "$work/debs" | tr '\n' ' ')"
