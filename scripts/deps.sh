#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the command and the tests need
# (as root); skips apt entirely when they are all present.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libopencv-dev opencv-doc ffmpeg
          libcli11-dev nlohmann-json3-dev liblo-dev libavutil-dev
          libavformat-dev libavcodec-dev libswscale-dev libjpeg-dev
          libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev valgrind
          xvfb xauth xdotool x11-utils imagemagick tmux zsh fish
          python3 python3-numpy python3-pytest python3-opencv python3-cffi
          python3-venv python3-setuptools python3-wheel mypy libsystemd-dev lintian
          libavformat-dev libavcodec-dev libswscale-dev
          libcpp-httplib-dev libtoml11-dev libmosquitto-dev mosquitto mosquitto-clients
          puredata-core chromium libjs-chart.js g++-i686-linux-gnu g++-aarch64-linux-gnu qemu-user-static
          dpkg-dev file iproute2 util-linux systemd curl man-db
          gstreamer1.0-plugins-base openssl
          python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
