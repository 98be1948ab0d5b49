#!/usr/bin/env bash
# Label `hostile`: vessiq-peerd against a peer that answers badly (on 127.0.0.1, no namespaces).
#   - a peer that trickles one byte a second into the answer of a Hello: vessiq-peerd still stops promptly after
#     SIGTERM (the time is printed; the test fails only past 20 s);
#   - the same into the answer of a file-list request (`GetGame g` on standard input): vessiq-peerd stops
#     without waiting for the exchange's time limit, so the request never fails in its log;
#   - a peer that answers a ping with a 1 MiB frame that is no response: the log line that reports it quotes a
#     bounded prefix and the length, not the frame;
#   - a peer that answers a Hello with endless 8 MiB frames: the handshake fails once the answer passes 8 MiB,
#     and vessiq-peerd's peak memory is printed;
#   - a peer that ends the stream of a ListGames without an answer: vessiq-peerctl fails and says so.
#   tests/peer/peerd_hostile_test.sh <vessiq-peerd program> <hostile_peer program> <vessiq-peerctl program>
set -euo pipefail
peerd=$1
hostile=$2
peerctl=$3
source "$(dirname "$0")/../support/programs.sh"

# Starts the hostile peer in mode $1 and vessiq-peerd told to shake hands with it, with the options after $1
# and its standard input on fd 3; sets hostile_pid, peerd_pid.
start_pair() {
  local mode=$1
  shift
  "$hostile" "$work/identity" "$mode" > "$work/$mode-hostile.log" 2>&1 &
  hostile_pid=$!
  pids+=("$hostile_pid")
  wait_for "$work/$mode-hostile.log" '^LISTENING ' 20 || fail "the $mode peer did not start"
  local addr
  addr=$(sed -n 's/^LISTENING //p' "$work/$mode-hostile.log")
  mkdir -p "$work/$mode/games"
  mkfifo "$work/$mode.stdin"
  "$peerd" --game-dir "$work/$mode/games" --state-dir "$work/$mode/state" --identity "$work/identity" \
      --no-mdns --connect "$addr" --log debug "$@" < "$work/$mode.stdin" > "$work/$mode-peerd.log" 2>&1 &
  peerd_pid=$!
  pids+=("$peerd_pid")
  exec 3> "$work/$mode.stdin"
  wait_for "$work/$mode-hostile.log" '^REQUEST' 30 || fail "vessiq-peerd did not reach the $mode peer"
}

# Stops vessiq-peerd with SIGTERM while the peer trickles the answer to $1; fails past 20 s.
stop_peerd() {
  local start stopped=0 deadline=$((SECONDS + 20))
  start=$(date +%s%N)
  kill -TERM "$peerd_pid"
  while ((SECONDS < deadline)); do
    kill -0 "$peerd_pid" 2>/dev/null || { stopped=1; break; }
    sleep 0.05
  done
  [ $stopped = 1 ] || fail "vessiq-peerd still runs 20 s after SIGTERM while a peer trickles its answer to $1"
  wait "$peerd_pid" || fail "vessiq-peerd exited with an error"
  echo "vessiq-peerd stopped $((($(date +%s%N) - start) / 1000000)) ms after SIGTERM with a trickling peer ($1)"
  exec 3>&-
  kill -TERM "$hostile_pid"
}

start_pair trickle
sleep 1  # the Hello's answer is under way, one byte a second
stop_peerd Hello

# The exchange's time limit (5 s) would end the request with "Failed to fetch game files"; shutdown must not
# wait for it.
start_pair hello-trickle --catalog g --commands
wait_for "$work/hello-trickle-peerd.log" 'Event PeerDiscovered' 30 || fail "the handshake did not succeed"
echo "GetGame g" >&3
wait_for "$work/hello-trickle-hostile.log" '^REQUEST GetGame' 30 || fail "vessiq-peerd did not ask for the file list"
! grep -q 'Failed to fetch game files' "$work/hello-trickle-peerd.log" ||
  fail "the file-list request failed before the shutdown (a machine stalled for 5 s?)"
stop_peerd GetGame
! grep -q 'Failed to fetch game files' "$work/hello-trickle-peerd.log" ||
  fail "vessiq-peerd waited for the file-list request to fail before it stopped"

start_pair hello-garbage --liveness 200,300,60000
wait_for "$work/hello-garbage-peerd.log" 'peer sent invalid response to ping' 60 ||
  fail "vessiq-peerd did not report the bad answer to its ping"
longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$work/hello-garbage-peerd.log")
echo "longest log line against a peer that answers a ping with 1 MiB: $longest characters"
((longest <= 8192)) || fail "vessiq-peerd logged a line of $longest characters from one answer"
grep -q 'peer sent invalid response to ping: DecodingError(b"xxx.*"… (1048576 bytes), ' \
  "$work/hello-garbage-peerd.log" || fail "the log line does not give the answer's length"
kill -TERM "$peerd_pid"
wait "$peerd_pid" || fail "vessiq-peerd exited with an error"
exec 3>&-
kill -TERM "$hostile_pid"

# A long exchange limit, so that the answer's bound ends the handshake however slow the machine.
start_pair flood --exchange-timeout 120000
wait_for "$work/flood-peerd.log" 'Failed to negotiate protocol with peer .*answer of more than 8388608 bytes' 120 ||
  fail "the handshake with a flooding peer did not fail at the answer's bound"
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$peerd_pid/status")
echo "vessiq-peerd peak memory against a flooding peer: $((peak / 1024)) MiB"
kill -TERM "$peerd_pid"
wait "$peerd_pid" || fail "vessiq-peerd exited with an error"
kill -TERM "$hostile_pid"

"$hostile" "$work/identity" list g 1 0 > "$work/silent.log" 2>&1 &
pids+=($!)
wait_for "$work/silent.log" '^LISTENING ' 20 || fail "the silent peer did not start"
if out=$("$peerctl" --identity "$work/identity" "$(sed -n 's/^LISTENING //p' "$work/silent.log")" '"ListGames"' 2>&1); then
  fail "vessiq-peerctl exited 0 when the peer sent no answer: '$out'"
fi
grep -q 'the peer ended the stream without an answer' <<<"$out" || fail "vessiq-peerctl did not say why: '$out'"
echo "vessiq-peerctl against a peer that sends no answer: $out"
echo "peerd hostile test passed"
