#!/usr/bin/env bash
# Publishes the host's test scene into the loopback RTC room for a few seconds and leaves the
# room's recording (Y4M video, WAV audio, PNG snapshot, JSON summary) in ./out/.
#   scripts/run.sh                          5 seconds, 1280x720 NV12 at 30 fps, into ./out/
#   scripts/run.sh --duration 10 --format I420 --size 640x360   any qx-rtc-host options
#   QX_RUN_OUT=/tmp/room scripts/run.sh     record somewhere else
# Needs no display: without one the host starts its own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build_dir=${QX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${QX_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build_dir"
host=$(realpath "$build_dir/host/app/qx-rtc-host")

out=${QX_RUN_OUT:-out}
if ! mkdir -p "$out" 2>/dev/null || [ ! -w "$out" ]; then
  out=$(mktemp -d -t qx-rtc-room-XXXXXX)
fi
out=$(realpath "$out")

# The client library writes its log (media.log) into the working directory: keep it with
# the recording.
status=0
(cd "$out" && "$host" --duration 5 --record "$out" "$@") || status=$?
echo
if [ "$status" -eq 0 ]; then
  echo "run: the room's recording and its log are in $out"
else
  echo "run: qx-rtc-host ended with status $status; what it left is in $out" >&2
fi
exit "$status"
