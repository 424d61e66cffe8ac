#!/usr/bin/env bash
# Installs every Debian package the project needs. Quiet and quick when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libasio-dev
  libobs-dev libx11-dev xvfb xauth
  # OBS's own media source (obs-ffmpeg), for qx-rtc-host --media and its end-to-end test.
  obs-studio
  # The OBS Studio tests: obs-websocket from Python, a screenshot and a few clicks under Xvfb.
  python3-websocket x11-apps xdotool
  # The OBS Studio dock (Qt 5 Widgets, as Debian's OBS 29 is built).
  qtbase5-dev
  libegl-mesa0 libgl1-mesa-dri
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev nlohmann-json3-dev libcli11-dev
  # The loopback recorder's chroma split and its picture's colour conversion.
  libyuv-dev
  clang libclang-rt-14-dev
  # The WebRTC client library: webrtcbin and its encoders, Janus's API over WebSocket.
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-nice libnice-dev libsoup-3.0-dev
  # GIO's TLS (the system's CA store) for a wss:// address of Janus.
  glib-networking
  # The SFU that the janus tests start in a network namespace of their own, and curl to ask it
  # whether it is up.
  janus janus-tools iproute2 curl
  # The faults the janus tests put on the sandbox's links (rules inside its namespace alone).
  nftables
  # The browser viewer page and the headless browser that tests it.
  libjs-janus-gateway libjs-webrtc-adapter chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run as root (or install them) and try again" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
