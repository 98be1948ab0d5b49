#!/usr/bin/env bash
# Label `lan` (needs root): three vessiq-peerd share one IP (one namespace, three ports), so no sender can be
# told apart by its address. They still find each other, take each other's library changes (by a resync from
# the recorded address) and see each other leave (a ping of the recorded address confirms the Goodbye). A
# Goodbye and a Hello forged from another host in the name of a live peer leave that peer in place.
#   tests/peer/lan_shared_ip_test.sh <vessiq-peerd program> <vessiq-peerctl program>
set -euo pipefail
peerd=$1
peerctl=$2
source "$(dirname "$0")/../support/lan_common.sh"

peer_id_of() { printf '%032d' "$1"; }
for k in 1 2 3; do
  mkdir -p "$work/$k/games/game$k" "$work/$k/state"
  echo 20240101 > "$work/$k/games/game$k/version.ini"
  peer_id_of "$k" > "$work/$k/state/peer_id"
done

# Namespace 1 holds the three peers; namespace 2 forges a Goodbye and a Hello in the name of peer 1.
out=$(bash "$netns" --timeout 90 2 '
  work="'"$work"'"
  port() { sed -n "s/.*Event LocalPeerReady 10.77.0.1:\([0-9]*\).*/\1/p" "$work/$1/log" | head -n1; }
  wait_file() { for _ in $(seq 1 600); do [ -e "$1" ] && return 0; sleep 0.05; done; return 1; }
  if [ $NETNS_INDEX = 2 ]; then
    wait_file "$work/forge" || exit 1
    "'"$peerctl"'" --identity "$work/identity" "10.77.0.1:$(port 2)" \
        "{\"Goodbye\":{\"peer_id\":\"'"$(peer_id_of 1)"'\"}}" || true
    "'"$peerctl"'" --identity "$work/identity" "10.77.0.1:$(port 3)" \
        "{\"Hello\":{\"peer_id\":\"'"$(peer_id_of 1)"'\",\"proto_ver\":4,\"listen_addr\":\"10.77.0.2:4000\",\"library\":{\"library_rev\":1,\"games\":[]},\"features\":[]}}"
    touch "$work/forged"
    exit 0
  fi
  for k in 1 2 3; do
    "'"$peerd"'" --game-dir "$work/$k/games" --state-dir "$work/$k/state" --catalog game1,game2,game3,extra \
        --identity "$work/identity" --log debug,vessiq_mdns::daemon=off > "$work/$k/log" 2>&1 &
    eval "pid$k=\$!"
  done
  sleep 6
  mkdir -p "$work/1/games/.extra" && echo 20240202 > "$work/1/games/.extra/version.ini" &&
    mv "$work/1/games/.extra" "$work/1/games/extra"
  sleep 4
  touch "$work/forge"
  wait_file "$work/forged" || true
  sleep 4
  kill -TERM $pid3; wait $pid3
  sleep 8
  kill -TERM $pid2; wait $pid2
  kill -TERM $pid1; wait $pid1
  for k in 1 2 3; do sed "s/^/P$k /" "$work/$k/log"; done') ||
  { echo "$out"; echo "FAIL: a namespace command failed"; exit 1; }

declare -A port
for k in 1 2 3; do
  port[$k]=$(sed -n "s/^\[1\] P$k .*Event LocalPeerReady 10.77.0.1:\([0-9]*\).*/\1/p" <<<"$out" | head -n1)
  [ -n "${port[$k]}" ] || fail "peer $k did not announce 10.77.0.1"
done
for k in 1 2 3; do
  for j in 1 2 3; do
    [ "$k" = "$j" ] && continue
    grep -q "^\[1\] P$k .*Added peer: 10.77.0.1:${port[$j]}\$" <<<"$out" || fail "peer $k did not add peer $j"
  done
done
for k in 2 3; do
  grep -q "^\[1\] P$k .*Event ListGames.* extra" <<<"$out" || fail "the game added by peer 1 did not reach peer $k"
done
grep -q "^\[1\] P2 .*Peer $(peer_id_of 1) still answers at 10.77.0.1:${port[1]}; keeping it" <<<"$out" ||
  fail "peer 2 did not check the forged Goodbye"
! grep -q "^\[1\] P2 .*Event PeerLost 10.77.0.1:${port[1]}\$" <<<"$out" || fail "a forged Goodbye removed peer 1"
grep -q "^\[1\] P3 .*Ignoring hello for peer $(peer_id_of 1) from 10.77.0.2:4000" <<<"$out" ||
  fail "peer 3 did not check the forged Hello"
! grep -q "^\[1\] P3 .*Added peer: 10.77.0.2" <<<"$out" || fail "a forged Hello moved peer 1"
for k in 1 2; do
  grep -q "^\[1\] P$k .*Event PeerLost 10.77.0.1:${port[3]}\$" <<<"$out" || fail "peer $k did not see peer 3 leave"
done
echo "lan shared ip test passed"
