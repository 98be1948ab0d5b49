# Sourced by the tests that run whole programs on 127.0.0.1 (bash, set -euo pipefail). Sets $here (the sourcing
# test's folder), makes $work (removed on exit unless KEEP is set) with the peers' shared identity in
# $work/identity, and kills on exit every process whose pid the test adds to the array `pids`. Defines:
#   wait_for FILE PATTERN SECONDS  true once FILE holds a line matching PATTERN (grep), false after SECONDS of
#                                  wall time, however loaded the machine
#   fail REASON                    prints the reason and the last lines of every $work/*.log, then exits 1
here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
work=$(mktemp -d)
pids=()
stop_programs() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap stop_programs EXIT
bash "$here/../../scripts/make-identity.sh" "$work/identity" >/dev/null

wait_for() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  grep -q -- "$2" "$1" 2>/dev/null
}

fail() {
  echo "FAIL: $*"
  local f
  for f in "$work"/*.log; do
    [ -e "$f" ] || continue
    echo "== $f"
    tail -n 40 "$f" | cut -c1-2000
  done
  exit 1
}
