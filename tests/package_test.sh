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
packages="libvedrano1 libvedrano1-window libvedrano-dev vedrano python3-vedrano"
for package in $packages; do
  deb=$(ls "$work"/debs/${package}_*.deb)
  test "$(dpkg-deb -f "$deb" Package)" = "$package"
  dpkg-deb -x "$deb" "$work/root"
done
depends() { dpkg-deb -f "$work"/debs/$1_*.deb Depends; }
fail() { echo "$*"; exit 1; }
# dpkg-shlibdeps named the libraries' own dependencies; the others need the
# libraries' package.
depends libvedrano1 | grep -q 'libopencv-core[0-9]'
depends libvedrano-dev | grep -q 'libvedrano1 (='
depends vedrano | grep -q 'libvedrano1 (='
depends python3-vedrano | grep -q 'libvedrano1 (='
depends python3-vedrano | grep -q 'python3-numpy'
test "$(dpkg-deb -f "$work"/debs/python3-vedrano_*.deb Architecture)" = all
# highgui, and with it the toolkit, only in the window module's package,
# which the command recommends and does not need.
depends libvedrano1-window | grep -q 'libopencv-highgui[0-9]'
depends libvedrano1-window | grep -q 'libvedrano1 (='
test "$(dpkg-deb -f "$work"/debs/vedrano_*.deb Recommends)" = "libvedrano1-window, libjs-chart.js"
toolkit='highgui|libqt|libgtk|vedrano1-window'
for package in libvedrano1 vedrano; do
  if depends $package | grep -Eq "$toolkit"; then
    fail "$package depends on a window toolkit: $(depends $package)"
  fi
done
# Nor through what they depend on (apt's view of the installed system).
closure=$( (depends libvedrano1; depends vedrano) | tr ',' '\n' | sed -e 's/(.*//' -e 's/|.*//' \
  -e 's/ //g' | grep -v '^libvedrano1$' | sort -u)
if apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
     --no-replaces --no-enhances $closure 2>/dev/null | grep -Eq "^[^ ]*($toolkit)"; then
  fail "the command's dependencies pull in a window toolkit"
fi

# Each file in the package it belongs to, and nowhere else; the libraries in
# the multiarch folder.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
contains() { dpkg-deb -c "$work"/debs/$1_*.deb | grep -qE "\./$2( |$)"; }
for f in $lib/libvedrano.so.1 $lib/libvedrano-local.so.1; do
  contains libvedrano1 $f || fail "$f is not in libvedrano1"
done
contains libvedrano1-window $lib/vedrano1/window-highgui.so || fail "no window module"
if dpkg-deb -c "$work"/debs/libvedrano1_*.deb | grep -q window-highgui; then
  fail "the window module is in libvedrano1"
fi
contains libvedrano-dev usr/include/vedrano.h || fail "no header"
dpkg-deb -c "$work"/debs/libvedrano-dev_*.deb | grep -q "\./$lib/libvedrano.so -> "
if dpkg-deb -c "$work"/debs/libvedrano-dev_*.deb | grep -q 'libvedrano.so.1.1.0$'; then
  fail "the library itself is in libvedrano-dev"
fi
if dpkg-deb -c "$work"/debs/*.deb | grep -Eq '\./usr/lib/lib|/usr/local|__pycache__'; then
  fail "a file outside the package layout: $(dpkg-deb -c "$work"/debs/*.deb | grep -E '\./usr/lib/lib|/usr/local|__pycache__')"
fi
for f in usr/share/man/man1/vedrano.1.gz usr/share/bash-completion/completions/vedrano \
         usr/share/zsh/vendor-completions/_vedrano usr/share/fish/vendor_completions.d/vedrano.fish \
         usr/lib/systemd/system/vedrano@.service usr/share/doc/vedrano/examples/vedrano.toml \
         usr/share/doc/vedrano/examples/cameras/porch.toml \
         usr/lib/python3/dist-packages/vedrano/__init__.py \
         usr/lib/python3/dist-packages/vedrano/py.typed $lib/cmake/vedrano/vedranoConfig.cmake \
         $lib/pkgconfig/vedrano.pc; do
  test -f "$work/root/$f" || fail "$f is missing"
done
for package in $packages; do
  test -f "$work/root/usr/share/doc/$package/copyright" || fail "$package has no copyright"
done
# The unit runs the packaged command.
grep -q '^ExecStart=/usr/bin/vedrano ' "$work/root/usr/lib/systemd/system/vedrano@.service"

# systemd-analyze verify on the unpacked packages, with the system's units.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/root/usr/lib/systemd" "$work/root/usr/bin"
  cp -rn /usr/lib/systemd/system "$work/root/usr/lib/systemd/"
  cp /usr/bin/cp "$work/root/usr/bin/"
  out=$(MANPATH="$work/root/usr/share/man" \
        systemd-analyze verify --root="$work/root" vedrano@porch.service 2>&1) || fail "$out"
  test -z "$out" || fail "$out"
fi

# lintian finds nothing but what cmake/debian/lintian/PACKAGE overrides, each
# with its reason.
if command -v lintian >/dev/null; then
  out=$(lintian --fail-on error,warning --tag-display-limit 0 "$work"/debs/*.deb 2>&1 |
        grep -v 'running with root privileges') || true
  test -z "$out" || fail "lintian: $out"
fi

root=$work/root/usr
# Only the unpacked vedrano.pc is visible: no OpenCV development files needed.
export PKG_CONFIG_LIBDIR="$root/lib/$multiarch/pkgconfig"
unset PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs vedrano)
cc -std=c11 -Wall -Wextra -Werror "$source/examples/host.c" -o "$work/host" $flags \
   -Wl,-rpath,"$root/lib/$multiarch"
ldd "$work/host" | grep -q "$root/lib/$multiarch/libvedrano.so.1"
"$work/host" "$clip" >"$work/host.txt"
grep -q '^frame 49$' "$work/host.txt"
grep -q '#' "$work/host.txt"
# The packaged command finds the packaged library beside it.
"$root/bin/vedrano" --help >/dev/null
ldd "$root/bin/vedrano" | grep -q "$root/bin/../lib/$multiarch/libvedrano.so.1"
# Without the window module's package the command runs, and --preview says
# what is missing.
headless=$work/headless
for package in libvedrano1 vedrano; do dpkg-deb -x "$work"/debs/${package}_*.deb "$headless"; done
"$headless/usr/bin/vedrano" --frames 3 --json "$clip" | grep -q '"frame":2'
if out=$("$headless/usr/bin/vedrano" --preview --frames 3 "$clip" 2>&1 >/dev/null); then
  fail "--preview ran without the window module"
fi
echo "$out" | grep -q 'window module (in the package libvedrano1-window)' || fail "$out"
# The packaged binding finds the packaged library, and reads the clip.
PYTHONPATH="$root/lib/python3/dist-packages" /usr/bin/python3 -c "
import sys, vedrano
assert vedrano.lowlevel.path.startswith('$root/lib/$multiarch/'), vedrano.lowlevel.path
with vedrano.open(sys.argv[1]) as cam:
    cam.set_grid(8, 6)
    assert cam.process().shape == (6, 8)
" "$clip"
echo "packages built, unpacked and used by a host: $(ls "$work/debs" | tr '\n' ' ')"
