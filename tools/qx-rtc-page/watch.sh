#!/usr/bin/env bash
# Inside a Janus sandbox (scripts/janus-sandbox.sh): serves the viewer page with qx-rtc-page
# while COMMAND runs, and prints the page's address and how to open it. The page watches the
# first room in use unless the address names one.
#   tools/qx-rtc-page/watch.sh PAGE_SERVER -- COMMAND [ARGS...]
# The sandbox's network namespace keeps its Janus and the page away from every other
# network, so a browser must run inside it to open the page.
set -euo pipefail

page_server=$1
shift
[ "${1:-}" = "--" ] && shift

page_out=$(mktemp -t qx-rtc-page-XXXXXX)
"$page_server" >"$page_out" &
page_pid=$!
stop_page() {
  kill -TERM "$page_pid" 2>/dev/null || true
  wait "$page_pid" 2>/dev/null || true
  rm -f "$page_out"
}
trap stop_page EXIT

address=
while kill -0 "$page_pid" 2>/dev/null; do
  address=$(sed -n 's/^page=//p' "$page_out")
  [ -n "$address" ] && break
  sleep 0.1
done
if [ -z "$address" ]; then
  echo "watch: qx-rtc-page did not start" >&2
  exit 3
fi
namespace=$(ip netns identify)
echo "watch: the viewer page is at $address inside the network namespace $namespace;"
echo "watch: open it with a browser started there (as root), e.g."
echo "watch:   ip netns exec $namespace /usr/lib/chromium/chromium --no-sandbox --user-data-dir=\$(mktemp -d) '$address'"

status=0
"$@" || status=$?
exit "$status"
