#!/usr/bin/env bash
# Label `hostile`: a serving peer under a hostile client (many connections and streams, partial 8 MiB request
# frames, chunk requests never read) stays below 512 MiB of resident memory, and a normal client fetching a
# 1 GiB file as 8 chunks of 128 MiB meanwhile gets every chunk byte-exact. Prints the peer's peak.
#   tests/hostile/peer_memory_test.sh <vessiq-peerd program> <vessiq-peerctl program> <hostile_client program>
set -euo pipefail
peerd=$1
peerctl=$2
hostile=$3
here=$(cd "$(dirname "$0")" && pwd)
limit_kib=$((512 << 10))
chunk=$((128 << 20))

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 20 "$work/log" 2>/dev/null || true; exit 1; }

bash "$here/../../scripts/make-identity.sh" "$work/identity" >/dev/null
# A sparse 1 GiB file with a different random mebibyte at the start of every chunk: little disk, and any
# chunk served from the wrong place shows.
mkdir -p "$work/games/game1" "$work/state"
echo 20240101 > "$work/games/game1/version.ini"
file="$work/games/game1/data.bin"
truncate -s $((8 * chunk)) "$file"
for i in $(seq 0 7); do
  head -c $((1 << 20)) /dev/urandom | dd of="$file" bs=1M seek=$((i * 128)) conv=notrunc status=none
done

# Under AddressSanitizer, freed memory waits in a quarantine (256 MiB by default) that no release build has.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16" \
  "$peerd" --game-dir "$work/games" --state-dir "$work/state" --catalog game1 --no-mdns \
  --identity "$work/identity" --log info,vessiq_mdns::daemon=off > "$work/log" 2>&1 &
peer=$!
pids+=("$peer")
port=""
for _ in $(seq 1 600); do
  port=$(sed -n "s/.*Peer server listening on [0-9.]*:\([0-9]*\).*/\1/p" "$work/log" 2>/dev/null | head -n1)
  [ -n "$port" ] && break
  kill -0 "$peer" 2>/dev/null || fail "the peer did not start"
  sleep 0.05
done
[ -n "$port" ] || fail "the peer did not listen"
addr="127.0.0.1:$port"
echo "peer at $addr: $(grep VmRSS /proc/$peer/status)"

# The hostile client takes 12 of the 16 connections one address may hold (the normal client needs one), 8
# streams each, for as long as the fetch may take.
"$hostile" "$work/identity" "$addr" 400 12 8 game1 game1/data.bin > "$work/hostile.out" 2>&1 &
hostile_pid=$!
pids+=("$hostile_pid")
sleep 5  # let the attack take hold before the fetch starts

for i in $(seq 0 7); do
  expected="$chunk bytes, sha256 $(dd if="$file" bs=1M skip=$((i * 128)) count=128 status=none | sha256sum | cut -d' ' -f1)"
  request="{\"GetGameFileChunk\":{\"game_id\":\"game1\",\"relative_path\":\"game1/data.bin\",\"offset\":$((i * chunk)),\"length\":$chunk}}"
  got=""
  for attempt in 1 2 3; do
    got=$("$peerctl" --identity "$work/identity" "$addr" "$request" 2>&1) && break
    echo "chunk $i, attempt $attempt: $got"
    sleep 1
  done
  [ "$got" = "$expected" ] || fail "chunk $i: got '$got', expected '$expected'"
  echo "chunk $i byte-exact; peer $(grep VmRSS /proc/$peer/status | tr -s ' \t' ' ')"
done

tail -n 1 "$work/hostile.out"
kill "$hostile_pid" 2>/dev/null || true
peak_kib=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$peer/status)
echo "peer peak resident memory: $((peak_kib >> 10)) MiB (limit $((limit_kib >> 10)) MiB)"
[ "$peak_kib" -lt "$limit_kib" ] || fail "the peer's peak resident memory passed the limit"
kill -0 "$peer" 2>/dev/null || fail "the peer died"
echo "hostile peer memory test passed"
