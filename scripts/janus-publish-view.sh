#!/usr/bin/env bash
# Inside a Janus sandbox: qx-rtc-host publishes the test scene through the Janus client
# library, and qx-rtc-view, once the host names its room (its status line), records what
# Janus forwards of it into OUT.
#   janus-publish-view.sh HOST VIEWER CLIENT_LIBRARY OUT [qx-rtc-host options...]
set -euo pipefail

host=$1 viewer=$2 library=$3 out=$4
shift 4

host_out="$out/host.out"
: >"$host_out"
# The client library writes its log into the working directory: keep it with the recording.
(cd "$out" && "$host" --duration 5 --client-library "$library" "$@") > >(tee "$host_out") 2>&1 &
host_pid=$!

room=
while kill -0 "$host_pid" 2>/dev/null; do
  room=$(sed -n 's/^status=2 conferenceid=\([^ ]*\).*/\1/p' "$host_out" | head -n 1)
  [ -n "$room" ] && break
  sleep 0.1
done

view_status=1
if [ -n "$room" ]; then
  # Ends when the host's publisher leaves the room; the duration is only a bound.
  "$viewer" --room "$room" --record "$out" --wait 10 --duration 86400 | sed 's/^/view: /' && view_status=0 ||
    view_status=$?
else
  echo "janus-publish-view: the host named no room it publishes in" >&2
fi

host_status=0
wait "$host_pid" || host_status=$?
if [ "$host_status" -ne 0 ]; then
  exit "$host_status"
fi
exit "$view_status"
