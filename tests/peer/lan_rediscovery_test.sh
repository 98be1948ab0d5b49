#!/usr/bin/env bash
# Label `lan` (needs root): three vessiq-peerd in namespaces with short Liveness intervals (0.5 s sweeps, ping
# after 1 s of silence, drop after 3 s). Peer 3 is paused (SIGSTOP) until both others have dropped it, then
# resumed: its mDNS record never changed, yet both others hold it again within 10 s, and it holds them. Prints
# the time from SIGCONT until both hold it again.
#   tests/peer/lan_rediscovery_test.sh <vessiq-peerd program>
set -euo pipefail
peerd=$1
source "$(dirname "$0")/../support/lan_common.sh"

for i in 1 2 3; do mkdir -p "$work/$i/games"; done

out=$(bash "$netns" --timeout 100 3 '
  work="'"$work"'"
  dir="$work/$NETNS_INDEX"
  "'"$peerd"'" --game-dir "$dir/games" --state-dir "$dir/state" --identity "$work/identity" \
      --liveness 500,1000,3000 --log debug,vessiq_mdns::daemon=off > "$dir/log" 2>&1 &
  pid=$!
  # How many times peer $1 has added peer $2, less how often it lost it.
  held() { echo $(( $(grep -c "Added peer: 10.77.0.$2:" "$work/$1/log") - $(grep -c "Event PeerLost 10.77.0.$2:" "$work/$1/log") )); }
  until_true() { for _ in $(seq 1 $(($1 * 20))); do eval "$2" && return 0; sleep 0.05; done; return 1; }
  if [ $NETNS_INDEX = 3 ]; then
    until_true 20 "[ \$(held 1 3) -gt 0 ] && [ \$(held 2 3) -gt 0 ]" || { echo "NOT MET"; kill $pid; exit 1; }
    kill -STOP $pid
    until_true 30 "[ \$(held 1 3) -le 0 ] && [ \$(held 2 3) -le 0 ]" || { echo "NOT DROPPED"; kill -CONT $pid; kill $pid; exit 1; }
    kill -CONT $pid
    start=$(date +%s%N)
    if until_true 10 "[ \$(held 1 3) -gt 0 ] && [ \$(held 2 3) -gt 0 ]"; then
      echo "REDISCOVERED after $((($(date +%s%N) - start) / 1000000)) ms"
    else
      echo "NOT REDISCOVERED"
    fi
    until_true 10 "[ \$(held 3 1) -gt 0 ] && [ \$(held 3 2) -gt 0 ]" && echo "HOLDS BOTH" || echo "LOST THE OTHERS"
    touch "$work/done"
  else
    until_true 80 "[ -e \"$work/done\" ]" || true
  fi
  sleep 1
  kill -TERM $pid; wait $pid
  cat "$dir/log"') || { echo "$out"; echo "FAIL: a namespace command failed"; exit 1; }

figure=$(grep -m1 "^\[3\] REDISCOVERED after" <<<"$out") || fail "peer 3 was not held again within 10 s of SIGCONT"
grep -q "^\[3\] HOLDS BOTH" <<<"$out" || fail "peer 3 did not hold both others again"
echo "${figure#\[3\] }"
echo "lan rediscovery test passed"
