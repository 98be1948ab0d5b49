#!/usr/bin/env bash
# Label `lan` (needs root): peers that lost each other in a fault hold each other again within seconds of its
# end, whatever mDNS still knows. Three vessiq-peerd in namespaces with short Liveness intervals (0.3 s sweeps,
# ping after 1 s of silence, drop after 20 s). Prints the time from each fault's end until every table is
# right again (within 10 s in an optimised build; bounded by 20 s for a loaded or sanitizer build).
#  1. Peer 3 is paused with its mDNS answers cut off, and peers 1 and 2 flap their links, which empties their
#     mDNS caches: they drop peer 3 and forget its record. Resumed within the drop bound, peer 3 still holds
#     both and its pings succeed, but nothing it sends re-adds it: peers 1 and 2 must ask it themselves. (On a
#     real LAN the record comes back only with the next query that finds peer 3 up, which may be an hour away.)
#  2. Peer 2's link goes down (no carrier) until all have dropped each other, then comes back.
#  3. Peer 3 is killed, dropped by the others, and restarted on a new port.
#   tests/peer/lan_refind_test.sh <vessiq-peerd program>
set -euo pipefail
peerd=$1
source "$(dirname "$0")/../support/lan_common.sh"

for i in 1 2 3; do mkdir -p "$work/$i/games"; done

out=$(bash "$netns" --timeout 180 3 '
  work="'"$work"'"; peerd="'"$peerd"'"
  dir="$work/$NETNS_INDEX"
  start() {
    "$peerd" --game-dir "$dir/games" --state-dir "$dir/state" --identity "$work/identity" \
        --liveness 300,1000,20000 \
        --log info,vessiq_peerd=debug,vessiq_mdns=debug,vessiq_mdns::daemon=off >> "$dir/log" 2>&1 &
    pid=$!
  }
  start
  if [ $NETNS_INDEX != 3 ]; then
    for _ in $(seq 1 1800); do [ -e "$work/done" ] && break; sleep 0.1; done
    kill -TERM $pid; wait $pid; cat "$dir/log"; exit 0
  fi
  pre=${NETNS_NAME%-*}
  # How many times peer $1 has added peer $2, less how often it lost it.
  held() { echo $(( $(grep -c "Added peer: 10.77.0.$2:" "$work/$1/log") - $(grep -c "Event PeerLost 10.77.0.$2:" "$work/$1/log") )); }
  holds() { [ $(held $1 $2) -gt 0 ]; }
  dropped() { [ $(held $1 $2) -le 0 ]; }
  all_held() { for a in 1 2 3; do for b in 1 2 3; do [ $a = $b ] || holds $a $b || return 1; done; done; }
  until_true() { local end=$(( $(date +%s) + $1 )); until eval "$2"; do [ $(date +%s) -lt $end ] || return 1; sleep 0.05; done; }
  ms() { echo $(( $(date +%s%N) / 1000000 )); }
  finish() {
    touch "$work/done"; kill -CONT $pid 2>/dev/null || true; kill -TERM $pid; wait $pid || true
    cat "$dir"/log.1 "$dir/log" 2>/dev/null; exit 0
  }
  # Prints how long after $1 (ms) all three hold each other again, or NOT MET after $2 seconds.
  measure() { until_true $2 all_held && echo "$3 AFTER $(( $(ms) - $1 )) ms" || { echo "$3 NOT MET"; finish; }; }
  until_true 30 all_held || { echo "NOT MET AT START"; finish; }

  name=$(sed -n "s/.*Registered mDNS service with name: //p" "$dir/log")
  nft add table inet quiet
  nft add chain inet quiet out "{ type filter hook output priority 0; }"
  nft add rule inet quiet out udp sport 5353 drop
  kill -STOP $pid
  for j in 1 2; do ip -n $pre-$j link set lan0 down; sleep 0.2; ip -n $pre-$j link set lan0 up; done
  forgot() { grep -q "mDNS service removed: .*$name" "$work/$1/log"; }
  until_true 30 "dropped 1 3 && dropped 2 3 && forgot 1 && forgot 2" || { echo "NOT DROPPED"; finish; }
  kill -CONT $pid
  t=$(ms)
  measure $t 30 PAUSED
  nft delete table inet quiet

  ip -n $pre-br link set ${pre}p2 down
  until_true 30 "dropped 1 2 && dropped 3 2 && dropped 2 1 && dropped 2 3" || { echo "LINK NOT DROPPED"; finish; }
  sleep 5
  ip -n $pre-br link set ${pre}p2 up
  t=$(ms)
  measure $t 30 LINK

  kill -KILL $pid; wait $pid || true
  until_true 30 "dropped 1 3 && dropped 2 3" || { echo "KILLED NOT DROPPED"; finish; }
  mv "$dir/log" "$dir/log.1"
  start
  until_true 30 "grep -q \"Event LocalPeerReady\" \"$dir/log\"" || { echo "NOT RESTARTED"; finish; }
  t=$(ms)
  measure $t 30 RESTART
  finish') || { echo "$out"; echo "FAIL: a namespace command failed"; exit 1; }

for fault in PAUSED LINK RESTART; do
  line=$(grep -m1 "^\[3\] $fault \(AFTER\|NOT MET\)" <<<"$out") || fail "the $fault case did not run"
  ms=$(sed -n "s/^\[3\] $fault AFTER \([0-9]*\) ms$/\1/p" <<<"$line")
  [ -n "$ms" ] && [ "$ms" -le 20000 ] || fail "after the $fault fault the tables were not right within 20 s"
  echo "${line#\[3\] }"
done
echo "lan refind test passed"
