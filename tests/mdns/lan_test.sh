#!/usr/bin/env bash
# Label `lan` (needs root): two mDNS nodes in two namespaces on a bridge find each other with their TXT record,
# and python3-zeroconf in a third namespace sees both; then two nodes in a loopback-only namespace fall back to
# 127.0.0.1 with a warning and still find each other.
#   tests/mdns/lan_test.sh <mdns_node program>
set -euo pipefail
node=$1
here=$(cd "$(dirname "$0")" && pwd)
netns="$here/../../scripts/netns.sh"
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
ip netns list >/dev/null 2>&1 || { echo "no network namespaces"; exit 77; }

fail() { echo "FAIL: $*"; echo "$out"; exit 1; }

# 1. Bridge: nodes in namespaces 1 and 2, python3-zeroconf in namespace 3.
out=$(bash "$netns" --timeout 120 3 '
  case $NETNS_INDEX in
    1) exec "'"$node"'" --peer-id aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1 --port 40001 --peers 1 --timeout-ms 60000 --linger-ms 4000 ;;
    2) exec "'"$node"'" --peer-id aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2 --port 40002 --peers 1 --timeout-ms 60000 --linger-ms 4000 ;;
    3) exec /usr/bin/python3 "'"$here"'/../support/zeroconf_check.py" 2 60 ;;
  esac') || fail "a namespace command failed"
echo "$out"
grep -q "^\[1\] REGISTERED 10.77.0.1:40001" <<<"$out" || fail "node 1 did not announce its lan0 address"
grep -q "^\[1\] SEEN 10.77.0.2:40002 hostname=.* library_digest=12345 library_rev=7 peer_id=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2 proto_ver=4" <<<"$out" \
  || fail "node 1 did not see node 2 with its TXT record"
grep -q "^\[2\] SEEN 10.77.0.1:40001 hostname=.* library_digest=12345 library_rev=7 peer_id=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1 proto_ver=4" <<<"$out" \
  || fail "node 2 did not see node 1 with its TXT record"
for n in 1 2; do
  grep -q "^\[3\] ZC 10.77.0.$n:4000$n hostname=.* library_digest=12345 library_rev=7 peer_id=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa$n proto_ver=4" <<<"$out" \
    || fail "python3-zeroconf did not see node $n with its TXT keys"
done

# 2. Loopback only: both nodes in one namespace announce 127.0.0.1 with the warning.
out=$(bash "$netns" --loopback --timeout 120 1 '
  "'"$node"'" --peer-id bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1 --port 40011 --peers 1 --timeout-ms 60000 --linger-ms 4000 > /tmp/$NETNS_NAME.a 2>&1 & a=$!
  "'"$node"'" --peer-id bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2 --port 40012 --peers 1 --timeout-ms 60000 --linger-ms 4000 > /tmp/$NETNS_NAME.b 2>&1 & b=$!
  status=0; wait $a || status=1; wait $b || status=1
  cat /tmp/$NETNS_NAME.a /tmp/$NETNS_NAME.b; rm -f /tmp/$NETNS_NAME.a /tmp/$NETNS_NAME.b; exit $status') \
  || fail "a loopback node failed"
echo "$out"
[ "$(grep -c "\[vessiq_peer::network\]\[WARN\] No non-loopback interface suitable for mDNS advertisement; falling back to 127.0.0.1" <<<"$out")" -eq 2 ] \
  || fail "the loopback fallback warning is missing"
grep -q "SEEN 127.0.0.1:40012 .*peer_id=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2" <<<"$out" || fail "loopback node 1 did not see node 2"
grep -q "SEEN 127.0.0.1:40011 .*peer_id=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1" <<<"$out" || fail "loopback node 2 did not see node 1"
echo "PASS"
