#!/usr/bin/env bash
# Label `lan` (needs root): three vessiq-peerd in three namespaces on a bridge find each other by mDNS, shake
# hands and hold each other's libraries; a game added on one reaches the others by a delta; a peer stopped with
# SIGTERM is seen as lost by the others through its Goodbye.
#   tests/peer/lan_peerd_test.sh <vessiq-peerd program>
set -euo pipefail
peerd=$1
source "$(dirname "$0")/../support/lan_common.sh"

for i in 1 2 3; do
  mkdir -p "$work/$i/games/game$i"
  echo 20240101 > "$work/$i/games/game$i/version.ini"
  echo "archive $i" > "$work/$i/games/game$i/data.ovk"
done

# Each step waits for what the one before it must have caused, as the peers' logs tell (60 s at most each):
# all three hold each other's libraries; then peer 3 leaves and peer 1 adds a game; peers 1 and 2 stop once
# they saw peer 3 go and the game reached peer 2.
out=$(bash "$netns" --timeout 240 3 '
  work="'"$work"'"
  dir="$work/$NETNS_INDEX"
  seen() { grep -q -- "$2" "$work/$1/log" 2>/dev/null; }
  await() { for _ in $(seq 600); do seen "$1" "$2" && return 0; sleep 0.1; done; echo "timed out waiting in log $1 for: $2"; }
  holds_all() { for j in 1 2 3; do [ $j = $1 ] && continue; await $1 "Added peer: 10.77.0.$j:"; await $1 "Event ListGames.* game$j"; done; }
  "'"$peerd"'" --game-dir "$dir/games" --state-dir "$dir/state" --catalog game1,game2,game3,extra \
      --identity "$work/identity" --log debug,vessiq_mdns::daemon=off > "$dir/log" 2>&1 &
  pid=$!
  for i in 1 2 3; do holds_all $i; done
  case $NETNS_INDEX in
    1) mkdir -p "$dir/games/.extra" && echo 20240202 > "$dir/games/.extra/version.ini" &&
       mv "$dir/games/.extra" "$dir/games/extra"
       await 1 "Event PeerLost 10.77.0.3:"; await 2 "Event ListGames.* extra" ;;
    2) await 2 "Event PeerLost 10.77.0.3:"; await 2 "Event ListGames.* extra" ;;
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
