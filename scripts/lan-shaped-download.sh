#!/usr/bin/env bash
# Downloads one game of several chunks from two peers whose links are shaped, and prints how each run went:
#
#   scripts/lan-shaped-download.sh [RUNS [SIZE_MIB [RATE]]]   (root; defaults 3, 580, 100mbit)
#
# Three vessiq-peerd of the release build (or VESSIQ_PEERD) run in network namespaces on one bridge. Peers 1
# and 2 hold game G (one archive of SIZE_MIB MiB and its version.ini) and send through a token bucket filter
# of RATE; peer 3 asks for G's file list and downloads it from both, so each serving peer streams several
# chunks at once on one connection. Printed per run: the download's time and rate, the "Stalled chunk" lines
# and the chunk failures peer 3 logged, and whether the archive arrived byte-exact. Exits 1 when a run failed,
# stalled or differs. Namespaces, processes and files are removed on every way out.
set -euo pipefail

runs=${1:-3}
size=${2:-580}
rate=${3:-100mbit}
top=$(cd "$(dirname "$0")/.." && pwd)
peerd=${VESSIQ_PEERD:-$top/build/release/tools/vessiq-peerd/vessiq-peerd}
if [ "$(id -u)" -ne 0 ] || [ ! -x "$peerd" ]; then
  echo "lan-shaped-download: needs root (namespaces) and $peerd (the release build)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$top/scripts/make-identity.sh" "$work/identity" >/dev/null
mkdir -p "$work/G"
echo 20240101 > "$work/G/version.ini"
head -c "$((size * 1048576))" /dev/urandom > "$work/G/data.ovk"
sum=$(sha256sum < "$work/G/data.ovk")

status=0
for run in $(seq 1 "$runs"); do
  rm -rf "$work/1" "$work/2" "$work/3" "$work/done"
  for i in 1 2; do mkdir -p "$work/$i/games" && cp -al "$work/G" "$work/$i/games/"; done
  mkdir -p "$work/3/games"
  out=$(bash "$top/scripts/netns.sh" --timeout 600 3 '
    work="'"$work"'"; peerd="'"$peerd"'"
    dir="$work/$NETNS_INDEX"
    args=(--game-dir "$dir/games" --state-dir "$dir/state" --catalog G --identity "$work/identity"
          --log info,vessiq_peerd=debug,vessiq_mdns::daemon=off)
    if [ $NETNS_INDEX != 3 ]; then
      tc qdisc add dev lan0 root tbf rate '"$rate"' burst 64kb latency 50ms
      "$peerd" "${args[@]}" > "$dir/log" 2>&1 &
      pid=$!
      while [ ! -e "$work/done" ]; do sleep 0.2; done
      kill -TERM $pid; wait $pid || true; exit 0
    fi
    log="$dir/log"
    mkfifo "$dir/commands"
    "$peerd" "${args[@]}" --commands < "$dir/commands" > "$log" 2>&1 &
    pid=$!
    exec 3>"$dir/commands"
    finish() { touch "$work/done"; exec 3>&-; kill -TERM $pid; wait $pid || true; exit "$1"; }
    await() {
      for _ in $(seq 1 $(( $2 * 10 ))); do grep -q -- "$1" "$log" && return 0; sleep 0.1; done
      echo "TIMEOUT waiting for: $1"; return 1
    }
    await "Event ListGames.* G/2" 60 || finish 1
    echo "GetGame G" >&3
    await "Event GotGameFiles G" 30 || finish 1
    start=$(date +%s%N)
    echo "DownloadGameFiles G" >&3
    await "Event DownloadGameFiles\(Finished\|Failed\) G" 500 || finish 1
    echo "ELAPSED_MS $(( ($(date +%s%N) - start) / 1000000 ))"
    grep -q "Event DownloadGameFilesFinished G" "$log" || finish 1
    finish 0') || status=1
  log="$work/3/log"
  ms=$(sed -n 's/^\[3\] ELAPSED_MS //p' <<<"$out")
  stalls=$(grep -c "Stalled chunk" "$log" 2>/dev/null || true)
  failures=$(grep -c "Failed to download chunk" "$log" 2>/dev/null || true)
  exact=no
  [ -f "$work/3/games/G/data.ovk" ] && [ "$(sha256sum < "$work/3/games/G/data.ovk")" = "$sum" ] && exact=yes
  rate_mb=$(awk -v ms="${ms:-0}" -v mib="$size" 'BEGIN { if (ms > 0) printf "%.1f", mib * 1.048576 / (ms / 1000); else print "-" }')
  [ -n "$ms" ] || { echo "$out" | tail -5; tail -20 "$work/3/log" 2>/dev/null || true; }
  echo "run $run: ${ms:-?} ms, $rate_mb MB/s, stalled chunks $stalls, failed chunks $failures, byte-exact $exact"
  grep "Stalled chunk" "$log" | head -3 || true
  if [ "$stalls" != 0 ] || [ "$exact" != yes ]; then status=1; fi
done
exit $status
