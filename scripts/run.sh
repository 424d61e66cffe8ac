#!/usr/bin/env bash
# Publishes the host's test scene into the loopback RTC room for a few seconds and leaves the
# room's recording (Y4M video, WAV audio, PNG snapshot, JSON summary) in ./out/.
#   scripts/run.sh                          5 seconds, 1280x720 NV12 at 30 fps, into ./out/
#   scripts/run.sh --duration 10 --format I420 --size 640x360   any qx-rtc-host options
#   QX_RUN_OUT=/tmp/room scripts/run.sh     record somewhere else
#   scripts/run.sh --janus [options...]     publish into a Janus VideoRoom instead (in a sandbox of
#                                           its own, scripts/janus-sandbox.sh) and record what
#                                           qx-rtc-view receives of it
#   scripts/run.sh --janus --watch [...]    the same, 60 seconds unless --duration says otherwise,
#                                           and the viewer page served beside it (tools/qx-rtc-page/watch.sh
#                                           prints its address)
# Needs no display: without one the host starts its own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

janus=0
watch=()
if [ "${1:-}" = "--janus" ]; then
  janus=1
  shift
  if [ "${1:-}" = "--watch" ]; then
    shift
    set -- --duration 60 "$@"
    watch=(bash tools/qx-rtc-page/watch.sh)
  fi
fi

bash scripts/setup.sh

build_dir=${QX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${QX_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build_dir"
host=$(realpath "$build_dir/tools/qx-rtc-host/qx-rtc-host")

out=${QX_RUN_OUT:-out}
if ! mkdir -p "$out" 2>/dev/null || [ ! -w "$out" ]; then
  out=$(mktemp -d -t qx-rtc-room-XXXXXX)
fi
out=$(realpath "$out")

status=0
if [ "$janus" -eq 1 ]; then
  if [ ${#watch[@]} -gt 0 ]; then
    watch+=("$(realpath "$build_dir/tools/qx-rtc-page/qx-rtc-page")" --)
  fi
  bash scripts/janus-sandbox.sh -- "${watch[@]}" bash scripts/janus-publish-view.sh "$host" \
    "$(realpath "$build_dir/tools/qx-rtc-view/qx-rtc-view")" "$(realpath "$build_dir/clients/janus/lib/libqxrtc_shared.so")" \
    "$out" "$@" || status=$?
else
  # The client library writes its log (media.log) into the working directory: keep it with
  # the recording.
  (cd "$out" && "$host" --duration 5 --record "$out" "$@") || status=$?
fi
echo
if [ "$status" -eq 0 ]; then
  echo "run: the room's recording and its log are in $out"
else
  echo "run: qx-rtc-host ended with status $status; what it left is in $out" >&2
fi
exit "$status"
