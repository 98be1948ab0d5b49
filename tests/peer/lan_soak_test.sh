#!/usr/bin/env bash
# Label `lan` (needs root): a short run of the event soak (scripts/lan-soak.sh) with a fixed seed: three
# vessiq-peerd, one serving two small games and two downloading, installing, uninstalling and removing them for
# 2 minutes, while a fault every 20 s kills and restarts, pauses, unplugs or degrades one of them. Passes when no
# byte was wrong, no peer crashed and no leftover blocks later work, and at least one download was completed and
# checked; the table figures and failures are printed, not judged (their bounds are the soak's long runs' to show).
#   tests/peer/lan_soak_test.sh <vessiq-peerd program>
set -euo pipefail
peerd=$1
source "$(dirname "$0")/../support/lan_common.sh"

status=0
out=$(VESSIQ_PEERD=$peerd bash "$scripts/lan-soak.sh" --peers 3 --seeds 1 --copies 1 --games 2 --game-mib 2 \
  --minutes 2 --seed 2 --fault-every 20 --restart-after 1-4 --stop 5-15 --link-down 3-10 --degrade 5-15 \
  --hold 2-6 --settle 90 --download-limit 120 --keep "$work/logs" 2>&1) || status=$?
if [ $status -ne 0 ]; then
  for log in "$work"/logs/*.log; do
    [ -e "$log" ] || continue
    out+=$'\n'"== $log"$'\n'$(grep -E "\]\[(ERROR|WARN)\]|Sanitizer|runtime error" "$log" | tail -n 30 | cut -c1-400)
  done
  fail "the soak failed (exit $status)"
fi
grep -q "^lan-soak: PASS" <<<"$out" || fail "the soak printed no verdict"
completed=$(sed -n 's/^started [0-9]*, completed \([0-9]*\),.*/\1/p' <<<"$out")
[ "${completed:-0}" -ge 1 ] || fail "no download was completed"
grep -q "^byte-exact checks: .*[0-9] download" <<<"$out" || fail "no completed copy was checked"
echo "$out"
echo "lan soak test passed"
