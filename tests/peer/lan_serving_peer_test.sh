#!/usr/bin/env bash
# Label `lan` (needs root): a peer that is sending us a game is not dropped while it does, though its new
# connections time out as on a busy machine. Two vessiq-peerd in namespaces: peer 1 holds game H (32 MiB) behind
# a link slowed to 24 Mbit/s; peer 2 pings a peer after 1 s of silence (--liveness 300,1000,60000) and downloads
# H. Once its bytes flow, peer 1 drops every datagram that would open a QUIC connection (a long header), so a
# ping of it fails with "handshake timed out" while the download's connection goes on. The download completes
# byte-exact with peer 1 held all along; once its bytes stop, a ping drops peer 1 (the fault was in place).
#   tests/peer/lan_serving_peer_test.sh <vessiq-peerd program>
set -euo pipefail
peerd=$1
source "$(dirname "$0")/../support/lan_common.sh"

mkdir -p "$work/1/games/H" "$work/2/games"
head -c 33554432 /dev/urandom > "$work/1/games/H/big.ovk"
echo 20240101 > "$work/1/games/H/version.ini"

out=$(bash "$netns" --timeout 150 2 '
  work="'"$work"'"; peerd="'"$peerd"'"
  dir="$work/$NETNS_INDEX"
  args=(--game-dir "$dir/games" --state-dir "$dir/state" --catalog H --identity "$work/identity"
        --log debug,vessiq_mdns::daemon=off)
  if [ $NETNS_INDEX = 1 ]; then
    tc qdisc add dev lan0 root tbf rate 24mbit burst 64kb latency 500ms
    "$peerd" "${args[@]}" > "$dir/log" 2>&1 &
    pid=$!
    for _ in $(seq 1 1200); do [ -e "$work/flowing" ] && break; sleep 0.1; done
    nft add table inet busy
    nft add chain inet busy in "{ type filter hook input priority 0; }"
    nft add rule inet busy in udp dport != 5353 @th,64,1 1 drop
    echo "NEW CONNECTIONS DROPPED"
    for _ in $(seq 1 1200); do [ -e "$work/done" ] && break; sleep 0.1; done
    kill -TERM $pid; wait $pid || true; cat "$dir/log"; exit 0
  fi

  log="$dir/log"
  mkfifo "$dir/commands"
  "$peerd" "${args[@]}" --liveness 300,1000,60000 --commands < "$dir/commands" > "$log" 2>&1 &
  pid=$!
  exec 3>"$dir/commands"
  finish() { touch "$work/done"; exec 3>&-; kill -TERM $pid; wait $pid || true; cat "$log"; exit "$1"; }
  # Waits up to $2 seconds for a line matching $1 in the log.
  await() {
    for _ in $(seq 1 $(( $2 * 50 ))); do grep -q -- "$1" "$log" && return 0; sleep 0.02; done
    echo "TIMEOUT waiting for: $1"; return 1
  }
  await "Event ListGames.* H/1" 30 || finish 1
  echo "GetGame H" >&3
  await "Event GotGameFiles H" 20 || finish 1
  echo "DownloadGameFiles H" >&3
  await "Event DownloadGameFilesProgress H [1-9][0-9]*/" 60 || finish 1
  touch "$work/flowing"
  await "Event \(DownloadGameFilesFinished\|DownloadGameFilesFailed\|DownloadGameFilesAllPeersGone\) H" 90 ||
    finish 1
  await "Removed peer due to ping error: 10.77.0.1:" 30 || true
  finish 0') || { echo "$out"; echo "FAIL: a namespace command failed"; exit 1; }

grep -q "^\[1\] NEW CONNECTIONS DROPPED" <<<"$out" || fail "peer 1 did not start dropping new connections"
finished=$(grep -n "^\[2\] .*Event DownloadGameFilesFinished H" <<<"$out" | head -1 | cut -d: -f1 || true)
[ -n "$finished" ] || fail "the download of H did not complete"
cmp -s "$work/2/games/H/big.ovk" "$work/1/games/H/big.ovk" || fail "H/big.ovk differs on peer 2"
lost=$(grep -n "^\[2\] .*Event PeerLost 10.77.0.1:" <<<"$out" | head -1 | cut -d: -f1 || true)
[ -z "$lost" ] || [ "$lost" -gt "$finished" ] || fail "peer 2 dropped peer 1 while it was sending H"
[ -n "$lost" ] || fail "peer 1 was never dropped: its new connections were not refused"
echo "lan serving peer test passed"
