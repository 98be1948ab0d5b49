#!/usr/bin/env bash
# Label `lan` (needs root): two hosts with jumbo frames (MTU 9000) behind a switch that drops frames above 1500
# bytes. A peer still fetches a file chunk from the other byte-exact: datagrams above 1,452 bytes go out only
# once a probe of that size was acknowledged, and the probes through this switch never are.
#   tests/quic/lan_jumbo_hop_test.sh <vessiq-peerd program> <vessiq-peerctl program>
set -euo pipefail
peerd=$1
peerctl=$2
source "$(dirname "$0")/../support/lan_common.sh"

mkdir -p "$work/games/game1" "$work/state"
echo 20240101 > "$work/games/game1/version.ini"
head -c $((48 << 20)) /dev/urandom > "$work/games/game1/data.bin"
expected="$((48 << 20)) bytes, sha256 $(sha256sum "$work/games/game1/data.bin" | cut -d' ' -f1)"

out=$(bash "$netns" --mtu 9000 --hop-mtu 1500 --timeout 90 2 '
  work="'"$work"'"
  if [ $NETNS_INDEX = 1 ]; then
    "'"$peerd"'" --game-dir "$work/games" --state-dir "$work/state" --catalog game1 --no-mdns \
        --identity "$work/identity" --log debug,vessiq_mdns::daemon=off > "$work/log" 2>&1 &
    pid=$!
    for _ in $(seq 1 1200); do [ -e "$work/fetched" ] && break; sleep 0.05; done
    kill -TERM $pid; wait $pid
    exit 0
  fi
  port=""
  for _ in $(seq 1 600); do
    port=$(sed -n "s/.*Peer server listening on [0-9.]*:\([0-9]*\).*/\1/p" "$work/log" 2>/dev/null | head -n1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  status=0
  "'"$peerctl"'" --identity "$work/identity" "10.77.0.1:$port" \
      "{\"GetGameFileChunk\":{\"game_id\":\"game1\",\"relative_path\":\"game1/data.bin\",\"offset\":0,\"length\":$((48 << 20))}}" \
      || status=$?
  touch "$work/fetched"
  exit $status') || fail "a namespace command failed"

grep -q "^\[2\] $expected\$" <<<"$out" || fail "the chunk did not arrive byte-exact ($expected)"
echo "lan jumbo hop test passed"
