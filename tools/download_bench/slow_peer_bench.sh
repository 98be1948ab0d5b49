#!/usr/bin/env bash
# slow_peer_bench: a game downloaded beside a peer that is slow but steady, against the honest peer alone. Needs
# root (network namespaces, tc) and a release build (vessiq-peerd, vessiq-fetch, hostile_peer).
#
#   tools/download_bench/slow_peer_bench.sh [--build DIR] [--mib N] [--rate RATE] [--rounds N]
#
# In the namespaces of scripts/netns.sh, namespace 1 downloads an N MiB game (default 256: one file and its
# version.ini) with vessiq-fetch; 2 and 3 serve it with vessiq-peerd, each link shaped to RATE (tc tbf, default
# 100mbit); 4 is a hostile_peer that sends every chunk 10 KB a second per stream. Each round, in this order:
#   alone  from peer 2;
#   slow   from peer 2 and the slow peer 4 (the slow peer's chunk is taken by peer 2 once its own is done);
#   equal  from peers 2 and 3 (both on pace: nothing is taken twice).
# Prints, per case, the median, min and max seconds over the rounds, the slow/alone ratio of the medians
# (target <= 2), how many chunks were taken twice, and whether every download was byte-exact (SHA-256).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# ---- inside the namespaces: 1 downloads, 2 and 3 serve, 4 is slow -------------------------------------------
if [ "${1:-}" = "--in-namespace" ]; then
  if [ "$NETNS_INDEX" -gt 1 ]; then
    [ "$NETNS_INDEX" -eq 4 ] || tc qdisc add dev lan0 root tbf rate "$RATE" burst 256kb limit 4mb
    if [ "$NETNS_INDEX" -eq 4 ]; then
      "$HOSTILE" --listen "$NETNS_ADDR" "$WORK/id" slow "$WORK/served" G >"$WORK/serve-4.log" 2>&1 &
    else
      "$PEERD" --game-dir "$WORK/served" --state-dir "$WORK/state-$NETNS_INDEX" --catalog G --identity "$WORK/id" \
        --no-mdns --listen "$NETNS_ADDR:4700" --log warn,vessiq_peer::services::server=info \
        >"$WORK/serve-$NETNS_INDEX.log" 2>&1 &
    fi
    pid=$!
    until [ -e "$WORK/done" ]; do sleep 0.2; done
    kill "$pid" 2>/dev/null || true
    exit 0
  fi
  trap 'touch "$WORK/done"' EXIT
  until grep -qs "Peer server listening on" "$WORK/serve-2.log" && grep -qs "Peer server listening on" \
    "$WORK/serve-3.log" && grep -qs '^LISTENING ' "$WORK/serve-4.log"; do sleep 0.1; done
  slow=$(sed -n 's/^LISTENING //p' "$WORK/serve-4.log")
  run() {  # case, round, peers...
    local name=$1 round=$2 line
    shift 2
    rm -rf "$WORK/dl"
    # The log goes to standard output, before the summary line.
    "$FETCH" --identity "$WORK/id" --game-dir "$WORK/dl" --log warn,vessiq_peer::download::orchestrator=info \
      G "$@" >"$WORK/$name-$round.out" 2>&1 || true
    line=$(grep '^bytes=' "$WORK/$name-$round.out" | tail -1)
    local check="SHA256 DIFFERS"
    (cd "$WORK/dl" && sha256sum --quiet -c "$WORK/G.sha256" >/dev/null 2>&1) && check="sha256 equal"
    echo "$name $round $(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line") \
$(grep -c 'is far behind on' "$WORK/$name-$round.out" || true) $check" >>"$WORK/figures"
  }
  for round in $(seq 1 "$ROUNDS"); do
    run alone "$round" 10.77.0.2:4700
    run slow "$round" 10.77.0.2:4700 "$slow"
    run equal "$round" 10.77.0.2:4700 10.77.0.3:4700
  done
  exit 0
fi

# ---- the run ----------------------------------------------------------------------------------------------------
build="$root/build/release"
mib=256
rate=100mbit
rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "slow_peer_bench: needs root" >&2; exit 2; }
export PEERD="$build/tools/vessiq-peerd/vessiq-peerd"
export FETCH="$build/tools/vessiq-fetch/vessiq-fetch"
export HOSTILE="$build/tests/hostile_peer"
for program in "$PEERD" "$FETCH" "$HOSTILE" "$(command -v tc)"; do
  [ -x "$program" ] || { echo "slow_peer_bench: missing $program (release preset, scripts/setup.sh)" >&2; exit 2; }
done
WORK=$(mktemp -d /dev/shm/vessiq-slow-peer-bench.XXXXXX)
export WORK RATE=$rate ROUNDS=$rounds
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

bash "$root/scripts/make-identity.sh" "$WORK/id" >/dev/null
mkdir -p "$WORK/served/G"
head -c "$((mib << 20))" /dev/urandom >"$WORK/served/G/game.ovk"
printf 20240101 >"$WORK/served/G/version.ini"
(cd "$WORK/served" && sha256sum G/game.ovk G/version.ini) >"$WORK/G.sha256"

echo "downloading a $mib MiB game, $rounds rounds, serving links at $rate ..."
bash "$root/scripts/netns.sh" --timeout 3600 4 "bash '$here/slow_peer_bench.sh' --in-namespace" >"$WORK/netns.out" ||
  { cat "$WORK/netns.out"; exit 1; }

# Median, min and max of the seconds of one case.
stats() {
  awk -v name="$1" '$1 == name { print $3 }' "$WORK/figures" | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
           printf "%.2f %.2f %.2f", m, v[1], v[NR] }'
}
echo
echo "case    median s   min s   max s   taken twice   check"
for name in alone slow equal; do
  read -r median low high <<<"$(stats "$name")"
  twice=$(awk -v name="$name" '$1 == name { n += $4 } END { print n + 0 }' "$WORK/figures")
  checks=$(awk -v name="$name" '$1 == name { print $5, $6 }' "$WORK/figures" | sort -u | paste -sd, -)
  printf "%-7s %8s %7s %7s   %11s   %s\n" "$name" "$median" "$low" "$high" "$twice" "$checks"
done
alone=$(stats alone | cut -d' ' -f1)
slow=$(stats slow | cut -d' ' -f1)
awk -v s="$slow" -v a="$alone" 'BEGIN { printf "slow / alone (medians): %.2f (target <= 2.00)\n", s / a }'
