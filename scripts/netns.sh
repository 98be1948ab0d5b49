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
work=$(mktemp -d)
# shellcheck source=netns-lib.sh
source "$(dirname "$0")/netns-lib.sh"
trap 'netns_cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

[ $loopback -eq 1 ] || netns_bridge "$prefix"
for i in $(seq 1 "$count"); do
  if [ $loopback -eq 1 ]; then netns_loopback "$prefix" "$i"; else netns_member "$prefix" "$i" "$mtu" "$hop_mtu"; fi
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
