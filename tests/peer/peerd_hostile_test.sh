#!/usr/bin/env bash
# Label `peer`: vessiq-peerd against a peer that answers badly (on 127.0.0.1, no namespaces).
#   - a peer that trickles one byte a second into the answer of a Hello: vessiq-peerd still stops promptly after
#     SIGTERM (the time is printed; the test fails only past 20 s);
#   - a peer that answers a Hello with endless 8 MiB frames: the handshake fails once the answer passes 8 MiB,
#     and vessiq-peerd's peak memory is printed.
#   tests/peer/peerd_hostile_test.sh <vessiq-peerd program> <hostile_peer program>
set -euo pipefail
peerd=$1
hostile=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
bash "$here/../../scripts/make-identity.sh" "$work/identity" >/dev/null
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "== $f"; tail -n 40 "$f"; done; exit 1; }

# Waits until file $1 holds a line matching $2 (at most $3 seconds).
wait_for() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Starts the hostile peer in mode $1 and vessiq-peerd told to shake hands with it; sets hostile_pid, peerd_pid.
start_pair() {
  "$hostile" "$work/identity" "$1" > "$work/$1-hostile.log" 2>&1 &
  hostile_pid=$!
  pids+=("$hostile_pid")
  wait_for "$work/$1-hostile.log" '^LISTENING ' 20 || fail "the $1 peer did not start"
  local addr
  addr=$(sed -n 's/^LISTENING //p' "$work/$1-hostile.log")
  mkdir -p "$work/$1/games"
  "$peerd" --game-dir "$work/$1/games" --state-dir "$work/$1/state" --identity "$work/identity" --no-mdns \
      --connect "$addr" --log debug > "$work/$1-peerd.log" 2>&1 &
  peerd_pid=$!
  pids+=("$peerd_pid")
  wait_for "$work/$1-hostile.log" '^REQUEST' 30 || fail "vessiq-peerd did not reach the $1 peer"
}

start_pair trickle
sleep 1  # the Hello's answer is under way, one byte a second
start=$(date +%s%N)
kill -TERM "$peerd_pid"
stopped=0
for ((i = 0; i < 400; i++)); do
  kill -0 "$peerd_pid" 2>/dev/null || { stopped=1; break; }
  sleep 0.05
done
[ $stopped = 1 ] || fail "vessiq-peerd still runs 20 s after SIGTERM while a peer trickles its answer"
wait "$peerd_pid" || fail "vessiq-peerd exited with an error"
echo "vessiq-peerd stopped $((($(date +%s%N) - start) / 1000000)) ms after SIGTERM with a trickling peer"
kill -TERM "$hostile_pid"

start_pair flood
wait_for "$work/flood-peerd.log" 'Failed to negotiate protocol with peer .*answer of more than 8388608 bytes' 30 ||
  fail "the handshake with a flooding peer did not fail at the answer's bound"
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$peerd_pid/status")
echo "vessiq-peerd peak memory against a flooding peer: $((peak / 1024)) MiB"
kill -TERM "$peerd_pid"
wait "$peerd_pid" || fail "vessiq-peerd exited with an error"
kill -TERM "$hostile_pid"
echo "peerd hostile test passed"
