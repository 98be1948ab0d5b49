#!/usr/bin/env bash
# Label `lan` (needs root), with the real intervals: three vessiq-peerd in namespaces hold each other within 3 s
# of their start; python3-zeroconf sees each one's service with its TXT keys; a service with a foreign protocol is
# ignored (one with an empty peer id is admitted and then dropped, as Discovery's rules say); a peer killed with SIGKILL is dropped by the others through Liveness (a ping after
# 30 s of silence fails), well inside the 90 s bound. Takes about a minute.
#   tests/peer/lan_liveness_test.sh <vessiq-peerd program> [sanitizers it was built with]
set -euo pipefail
peerd=$1
# The 3 s hold for the optimised build; a sanitizer build runs several times slower.
meet=3
[ -z "${2:-}" ] || meet=30
source "$(dirname "$0")/../support/lan_common.sh"
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import zeroconf' 2>/dev/null || { echo "no python3-zeroconf"; exit 77; }

for i in 1 2 3; do mkdir -p "$work/$i/games"; done

out=$(bash "$netns" --timeout 150 4 '
  if [ $NETNS_INDEX = 4 ]; then
    /usr/bin/python3 "'"$here"'/../support/zeroconf_check.py" 3 60
    timeout 40 /usr/bin/python3 "'"$here"'/zeroconf_publish_bad.py" "$NETNS_ADDR" 20 || true
    exit 0
  fi
  dir="'"$work"'/$NETNS_INDEX"
  "'"$peerd"'" --game-dir "$dir/games" --state-dir "$dir/state" --identity "'"$work"'/identity" \
      --log debug,vessiq_mdns::daemon=off > "$dir/log" 2>&1 &
  pid=$!
  if [ $NETNS_INDEX = 3 ]; then
    # Killed after 5 s, once peers 1 and 2 hold it (60 s at most): a loaded sanitizer build may take longer.
    sleep 5
    for _ in $(seq 600); do
      grep -q "Added peer: $NETNS_ADDR:" "'"$work"'/1/log" 2>/dev/null &&
        grep -q "Added peer: $NETNS_ADDR:" "'"$work"'/2/log" 2>/dev/null && break
      sleep 0.1
    done
    kill -KILL $pid; wait $pid || true; echo "KILLED $(date +%s)"; exit 0
  fi
  # Stops once it dropped the killed peer (120 s at most; the bound is checked below), and not before 50 s.
  sleep 50
  for _ in $(seq 700); do grep -q "Event PeerLost 10.77.0.3:" "$dir/log" && break; sleep 0.1; done
  kill -TERM $pid; wait $pid; cat "$dir/log"') || { echo "$out"; echo "FAIL: a namespace command failed"; exit 1; }

seconds() { date -d "$(sed -E 's/^\[[0-9]\] \[([0-9-]+)\]\[([0-9:]+)\].*/\1 \2/' <<<"$1")" +%s; }
for i in 1 2 3; do
  grep -q "^\[4\] ZC 10.77.0.$i:[0-9]* hostname=.* library_digest=[0-9]* library_rev=[0-9]* peer_id=[0-9a-f]\{32\} proto_ver=4" \
    <<<"$out" || fail "python3-zeroconf did not see peer $i with its TXT keys"
done
killed=$(sed -n 's/^\[3\] KILLED \([0-9]*\)$/\1/p' <<<"$out")
[ -n "$killed" ] || fail "peer 3 was not killed"
for i in 1 2; do
  start=$(seconds "$(grep -m1 "^\[$i\] \[" <<<"$out")")
  for j in 1 2 3; do
    [ "$i" = "$j" ] && continue
    line=$(grep -m1 "^\[$i\] .*Added peer: 10.77.0.$j:" <<<"$out") || fail "peer $i did not add peer $j"
    [ $(( $(seconds "$line") - start )) -le $meet ] || fail "peer $i added peer $j more than $meet s after its start"
  done
  ! grep -q "^\[$i\] .*Added peer: 10.77.0.4:45001" <<<"$out" || fail "peer $i admitted a foreign protocol"
  lost=$(grep -m1 "^\[$i\] .*Event PeerLost 10.77.0.3:" <<<"$out") || fail "peer $i did not drop the killed peer"
  [ $(( $(seconds "$lost") - killed )) -le 90 ] || fail "peer $i dropped the killed peer too late"
done
echo "lan liveness test passed"
