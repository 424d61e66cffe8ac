#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, beside a Janus started for it, and
# removes both afterwards. Nothing inside can reach beyond this machine: the namespace has
# only its loopback and a veth pair that carries 127.0.0.2 (Janus gathers ICE candidates on
# no loopback device, so the media address needs a device of its own).
#   scripts/janus-sandbox.sh -- COMMAND [ARGS...]             with a Janus
#   scripts/janus-sandbox.sh --no-janus -- COMMAND [ARGS...]  the namespace alone
#   scripts/janus-sandbox.sh --keep -- ...                    keep Janus's folder (its log)
# The command sees QX_JANUS_HOST, QX_JANUS_WS_PORT, QX_JANUS_HTTP_PORT (the API),
# QX_JANUS_MEDIA_ADDRESS (the address every WebRTC peer binds), QX_JANUS_PID (empty without
# Janus), QX_JANUS_LOG, QX_JANUS_CONFIG_DIR, QX_JANUS_SANDBOX (this script, for --fault), and
# QX_RTC_SERVER_HOST, so that an output's client record (that host, port 2000, no TLS) reaches
# this Janus. Its exit status is the command's.
#   scripts/janus-sandbox.sh --fault FAULT                    from inside a sandbox only
# puts FAULT on the sandbox's links (nftables, in its namespace alone; it replaces the last):
#   black-hole  every packet to or from Janus's ports (API and media) is dropped: no reset,
#               no FIN, as when a network goes silent
#   nat         UDP flows that Janus starts are dropped, those the peer started pass (conntrack):
#               Janus reaches a peer only on a path the peer opened, as behind a NAT
#   none        no fault
# Needs root (network namespaces).
set -euo pipefail

readonly config_dir=$(realpath "$(dirname "$0")/janus-config")
readonly api_host=127.0.0.1
readonly ws_port=2000
readonly http_port=8088
readonly media_ports=20000-20999 # janus.jcfg's rtp_port_range
readonly media_address=127.0.0.2
readonly prefix=qxj-
readonly fault_table=qx_fault

# Applies a fault to the namespace this runs in, which must be a sandbox's: never the
# machine's own rules.
put_fault() {
  local here
  here=$(ip netns identify "$$" 2>/dev/null || true)
  if [ "${here#"$prefix"}" = "$here" ]; then
    echo "janus-sandbox: --fault works only inside a sandbox, not in namespace '${here:-none}'" >&2
    exit 2
  fi
  nft delete table inet "$fault_table" 2>/dev/null || true
  case "$1" in
    none) return 0 ;;
    black-hole)
      nft -f - <<RULES
table inet $fault_table {
  chain out {
    type filter hook output priority 0; policy accept;
    tcp sport { $ws_port, $http_port } counter drop
    tcp dport { $ws_port, $http_port } counter drop
    udp sport $media_ports counter drop
    udp dport $media_ports counter drop
  }
}
RULES
      ;;
    nat)
      nft -f - <<RULES
table inet $fault_table {
  chain out {
    type filter hook output priority 0; policy accept;
    udp sport $media_ports ct state new counter drop
  }
}
RULES
      ;;
    *) echo "janus-sandbox: unknown fault $1" >&2; exit 2 ;;
  esac
}

with_janus=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --fault)
      [ $# -eq 2 ] || { echo "usage: janus-sandbox.sh --fault black-hole|nat|none" >&2; exit 2; }
      put_fault "$2"
      exit 0
      ;;
    --no-janus) with_janus=0 ;;
    --keep) keep=1 ;;
    --) shift; break ;;
    *) echo "janus-sandbox: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ $# -eq 0 ]; then
  echo "usage: janus-sandbox.sh [--no-janus] [--keep] -- COMMAND [ARGS...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "janus-sandbox: network namespaces need root" >&2
  exit 2
fi

# A sandbox whose script was killed outright (a CTest timeout) leaves its namespace behind:
# its name carries the script's pid, so one whose pid is gone is swept here.
for stale in $(ip netns list | awk -v p="$prefix" 'index($1, p) == 1 { print $1 }'); do
  owner=${stale#"$prefix"}
  if ! kill -0 "$owner" 2>/dev/null; then
    for pid in $(ip netns pids "$stale" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns delete "$stale" 2>/dev/null || true
  fi
done

readonly ns="$prefix$$"
work_dir=$(mktemp -d -t qx-janus-XXXXXX)
janus_pid=

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$janus_pid" ] && kill -0 "$janus_pid" 2>/dev/null; then
    kill -TERM "$janus_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$janus_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$janus_pid" 2>/dev/null || true
    wait "$janus_pid" 2>/dev/null || true
  fi
  # Whatever the command left running in the namespace ends with it.
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns delete "$ns" 2>/dev/null || true
  if [ "$keep" -eq 1 ]; then
    echo "janus-sandbox: Janus's folder is $work_dir" >&2
  else
    rm -rf "$work_dir"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add qxj0 type veth peer name qxj1
ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null
ip -n "$ns" addr add "$media_address/32" dev qxj0
ip -n "$ns" link set qxj0 up
ip -n "$ns" link set qxj1 up

janus_log="$work_dir/janus.log"
if [ "$with_janus" -eq 1 ]; then
  ip netns exec "$ns" janus -C "$config_dir/janus.jcfg" -F "$config_dir" -L "$janus_log" -N -o \
    >"$work_dir/janus.out" 2>&1 &
  janus_pid=$!
  ready=0
  for _ in $(seq 100); do
    if ! kill -0 "$janus_pid" 2>/dev/null; then break; fi
    if ip netns exec "$ns" curl -sf -o /dev/null --max-time 1 "http://$api_host:$http_port/janus/info"; then
      ready=1
      break
    fi
    sleep 0.1
  done
  if [ "$ready" -ne 1 ]; then
    echo "janus-sandbox: Janus did not answer within 10 s; its log:" >&2
    tail -n 30 "$janus_log" >&2 || true
    exit 3
  fi
fi

status=0
ip netns exec "$ns" env \
  QX_JANUS_HOST="$api_host" QX_JANUS_WS_PORT="$ws_port" QX_JANUS_HTTP_PORT="$http_port" \
  QX_JANUS_MEDIA_ADDRESS="$media_address" QX_JANUS_PID="$janus_pid" QX_JANUS_LOG="$janus_log" \
  QX_JANUS_CONFIG_DIR="$config_dir" QX_JANUS_SANDBOX="$(realpath "$0")" QX_RTC_SERVER_HOST="$api_host" \
  "$@" || status=$?
exit "$status"
