#!/usr/bin/env bash
# Runs a command in each of N network namespaces and removes everything it made, whatever happens.
#
#   scripts/netns.sh [--loopback] [--mtu BYTES] [--hop-mtu BYTES] [--timeout SECONDS] N COMMAND...
#
# Without --loopback the namespaces sit on one bridge (in a namespace of its own): each has an interface named
# lan0 (not veth*, which the interface ranking treats as virtual) with the address 10.77.0.<i>/24, plus lo.
# --mtu sets lan0's MTU (default 1500); --hop-mtu sets the bridge's ports' MTU (default: the same), so
# frames larger than it are dropped silently between the namespaces, as by a switch with a smaller MTU.
# With --loopback each namespace has only lo (up, multicast on). Addresses exist only inside these namespaces.
#
# COMMAND runs once per namespace, all at the same time, through `bash -c`, with NETNS_INDEX (1..N),
# NETNS_NAME and NETNS_ADDR (empty with --loopback) in its environment; its output is printed afterwards,
# each line prefixed with "[i] ". The script fails when any command fails or the time-out (default 60 s) ends
# them. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and iproute2.
set -euo pipefail

loopback=0
timeout_s=60
mtu=1500
hop_mtu=""
while [ $# -gt 0 ]; do
  case "$1" in
    --loopback) loopback=1; shift ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --mtu) mtu=$2; shift 2 ;;
    --hop-mtu) hop_mtu=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  sed -n '2,16p' "$0" >&2
  exit 2
fi
count=$1
shift
command="$*"

prefix="vq$$"
bridge_ns="${prefix}-br"
made=()
work=$(mktemp -d)

cleanup() {
  local ns
  for ns in "${made[@]}"; do
    # Deleting a namespace kills nothing by itself: stop what still runs in it first.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ $loopback -eq 0 ]; then
  ip netns add "$bridge_ns"
  made+=("$bridge_ns")
  ip -n "$bridge_ns" link add br0 type bridge
  ip -n "$bridge_ns" link set br0 up
fi
for i in $(seq 1 "$count"); do
  ns="${prefix}-${i}"
  ip netns add "$ns"
  made+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$ns" link set lo multicast on
  if [ $loopback -eq 0 ]; then
    ip link add "${prefix}p${i}" type veth peer name "${prefix}l${i}"
    ip link set "${prefix}p${i}" netns "$bridge_ns"
    ip link set "${prefix}l${i}" netns "$ns"
    ip -n "$ns" link set "${prefix}l${i}" name lan0
    ip -n "$ns" link set lan0 mtu "$mtu"
    ip -n "$bridge_ns" link set "${prefix}p${i}" mtu "${hop_mtu:-$mtu}"
    ip -n "$ns" addr add "10.77.0.${i}/24" dev lan0
    ip -n "$ns" link set lan0 up
    ip -n "$bridge_ns" link set "${prefix}p${i}" master br0
    ip -n "$bridge_ns" link set "${prefix}p${i}" up
  fi
done

pids=()
for i in $(seq 1 "$count"); do
  ns="${prefix}-${i}"
  addr=""
  [ $loopback -eq 0 ] && addr="10.77.0.${i}"
  NETNS_INDEX=$i NETNS_NAME=$ns NETNS_ADDR=$addr \
    timeout "$timeout_s" ip netns exec "$ns" bash -c "$command" >"$work/$i.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done
for i in $(seq 1 "$count"); do
  sed "s/^/[$i] /" "$work/$i.out"
done
exit $status
