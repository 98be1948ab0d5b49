#!/usr/bin/env bash
# Label `hostile`: a serving peer whose connection slots are all held by idle connections (one host with 32
# addresses, keep-alive on, no stream, every refused or closed connection made again; 16 more from one of
# those addresses) still serves a peer on another IP and a peer on the attacker's IP: each lists the games and
# fetches a file. The server closes the attacker's connections once they have had no stream for the
# configured time.
#   tests/hostile/idle_connections_test.sh <vessiq-peerd program> <vessiq-peerctl program> <idle_client program>
set -euo pipefail
peerd=$1
peerctl=$2
idle=$3
streamless_ms=15000
source "$(dirname "$0")/../support/programs.sh"
fail() {
  echo "FAIL: $*"
  tail -n 2 "$work"/attack-*.out 2>/dev/null || true
  grep -v "peer connected" "$work/log" 2>/dev/null | tail -n 20 || true
  exit 1
}
# The last tally line of each attacking client, summed: "holding", "replaced" or "without".
tally() {
  local sum=0 n
  for out in "$work"/attack-*.out; do
    n=$(tail -n 1 "$out" 2>/dev/null | sed -n "s/.*$1[a-z ]* \([0-9]*\).*/\1/p")
    sum=$((sum + ${n:-0}))
  done
  echo "$sum"
}
# Waits up to $2 seconds for the tally $1 to reach $3.
await_tally() {
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(tally "$1")" -ge "$3" ] && return 0
    sleep 0.2
  done
  return 1
}

mkdir -p "$work/games/game1" "$work/state"
echo 20240101 > "$work/games/game1/version.ini"
head -c $((3 << 20)) /dev/urandom > "$work/games/game1/data.bin"
expected="$((3 << 20)) bytes, sha256 $(sha256sum < "$work/games/game1/data.bin" | cut -d' ' -f1)"

"$peerd" --game-dir "$work/games" --state-dir "$work/state" --catalog game1 --no-mdns \
  --identity "$work/identity" --streamless-timeout "$streamless_ms" --log warn,vessiq_peer::services::server=info > "$work/log" 2>&1 &
pids+=($!)
port=""
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  port=$(sed -n "s/.*Peer server listening on [0-9.]*:\([0-9]*\).*/\1/p" "$work/log" 2>/dev/null | head -n1)
  [ -n "$port" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || fail "the peer did not start"
  sleep 0.1
done
[ -n "$port" ] || fail "the peer did not listen"
addr="127.0.0.1:$port"

# 32 addresses with 8 connections each fill the server's 256 slots; 16 more from the first address go beyond
# that address's limit of 16 as well.
"$idle" "$work/identity" "$addr" 300 127.0.0.10 32 8 > "$work/attack-wide.out" 2>&1 &
pids+=($!)
"$idle" "$work/identity" "$addr" 300 127.0.0.10 1 16 > "$work/attack-one.out" 2>&1 &
pids+=($!)
await_tally holding 60 256 || fail "the attack did not take every connection slot"
echo "attack holds $(tally holding) connections"

# Each request once more after a failure: a loaded machine may miss a handshake limit.
request() {
  local out
  for attempt in 1 2; do
    out=$("$peerctl" --identity "$work/identity" "$@" 2>&1) && { echo "$out"; return 0; }
    echo "attempt $attempt of '$*' failed: $out" >&2
  done
  return 1
}
for from in 127.0.0.1 127.0.0.10; do
  listed=$(request --bind "$from" "$addr" '"ListGames"') || fail "ListGames from $from failed"
  grep -q 'game1: ' <<<"$listed" || fail "ListGames from $from: game1 is missing: $listed"
  fetched=$(request --bind "$from" "$addr" \
    '{"GetGameFileChunk":{"game_id":"game1","relative_path":"game1/data.bin","offset":0,"length":'$((3 << 20))'}}') ||
    fail "the file fetch from $from failed"
  [ "$fetched" = "$expected" ] || fail "fetch from $from: got '$fetched', expected '$expected'"
  echo "from $from: game1 listed, data.bin byte-exact"
done

await_tally without $((streamless_ms / 1000 + 30)) 1 || fail "no connection was closed for having no stream"
echo "replaced: $(tally replaced), closed without a stream: $(tally without)"
kill -0 "${pids[0]}" 2>/dev/null || fail "the peer died"
echo "hostile idle connections test passed"
