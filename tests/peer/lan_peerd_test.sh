#!/usr/bin/env bash
# Label `lan` (needs root): three vessiq-peerd in three namespaces on a bridge find each other by mDNS, shake
# hands and hold each other's libraries; a game added on one reaches the others by a delta; a peer stopped with
# SIGTERM is seen as lost by the others through its Goodbye.
#   tests/peer/lan_peerd_test.sh <vessiq-peerd program>
set -euo pipefail
peerd=$1
source "$(dirname "$0")/lan_common.sh"

for i in 1 2 3; do
  mkdir -p "$work/$i/games/game$i"
  echo 20240101 > "$work/$i/games/game$i/version.ini"
  echo "archive $i" > "$work/$i/games/game$i/data.ovk"
done

# Peer 3 leaves after 6 s; peer 1 adds a game after 4 s; peers 1 and 2 stop after 10 s.
out=$(bash "$netns" --timeout 40 3 '
  dir="'"$work"'/$NETNS_INDEX"
  "'"$peerd"'" --game-dir "$dir/games" --state-dir "$dir/state" --catalog game1,game2,game3,extra \
      --identity "'"$work"'/identity" --log debug,vessiq_mdns::daemon=off > "$dir/log" 2>&1 &
  pid=$!
  case $NETNS_INDEX in
    1) sleep 4; mkdir -p "$dir/games/.extra" && echo 20240202 > "$dir/games/.extra/version.ini" &&
       mv "$dir/games/.extra" "$dir/games/extra"; sleep 6 ;;
    2) sleep 10 ;;
    3) sleep 6 ;;
  esac
  kill -TERM $pid; wait $pid; cat "$dir/log"') || { echo "$out"; echo "FAIL: a namespace command failed"; exit 1; }

for i in 1 2 3; do
  grep -q "^\[$i\] .*Event LocalPeerReady 10.77.0.$i:" <<<"$out" || fail "peer $i did not announce its lan0 address"
  for j in 1 2 3; do
    [ "$i" = "$j" ] && continue
    grep -q "^\[$i\] .*Added peer: 10.77.0.$j:" <<<"$out" || fail "peer $i did not add peer $j"
    grep -q "^\[$i\] .*Event ListGames.* game$j" <<<"$out" || fail "peer $i did not get the library of peer $j"
  done
done
for i in 1 2; do
  grep -q "^\[$i\] .*Event PeerLost 10.77.0.3:" <<<"$out" || fail "peer $i did not see peer 3 leave"
done
grep -q "^\[2\] .*Event ListGames.* extra" <<<"$out" || fail "the added game of peer 1 did not reach peer 2"
echo "lan peerd test passed"
