#!/usr/bin/env bash
# download_bench: the game download's figures, each beside its yardstick moving the same bytes, in alternated
# rounds. Needs root (network namespaces, tc, nftables), iproute2, iperf3, nftables, python3 and a release build.
#
#   tools/download_bench/download_bench.sh [--build DIR] [--gib N] [--shaped-gib N] [--rounds R]
#       [--figures "1 2 3 4 5 6 7"] [--rates "500mbit 1gbit"] [--fetch-cpus LIST] [--serve-cpus LIST]
#       [--against BUILD]
#
#   1. loopback: one vessiq-peerd serving an N GiB game (8 files, default 4 GiB) to vessiq-fetch, both in
#      tmpfs, beside vessiq-quic-bench moving as many bytes on one connection; peak RSS of both processes
#   2. three serving peers against one, in the namespaces of scripts/netns.sh (veth links, MTU 1500)
#   3. one peer over a 1 Gbit/s link (tc tbf) against iperf3 TCP moving the same bytes over the same link
#   4. three peers, one killed (SIGKILL) halfway: the download completes from the other two (one run)
#   5. the 1 Gbit/s link with 1 % random loss (nftables) against iperf3 TCP under the same loss
#   6. each serving peer's link shaped to each of --rates (tc tbf): the N GiB game from the three and from one,
#      against iperf3 TCP from the same three at once and from one
#   7. the 1 Gbit/s links of 6 with every processor of the downloader busy (one busy loop per processor of
#      --fetch-cpus, or of the machine), the same load beside the iperf3 yardstick
# The shaped runs (3, 5) move a --shaped-gib game (default 1 GiB). Each figure runs --rounds rounds (default
# 3), the download and its yardstick alternating, and prints the median with min and max of: the rate (MB =
# 10^6 bytes), the receiver's CPU seconds per GiB and the processors it kept busy, and the senders' CPU
# seconds per GiB (all serving processes together, so per GiB served). --fetch-cpus and --serve-cpus pin the
# receiving and the serving programs (taskset lists). --against BUILD makes the yardstick of 1, 3, 5, 6 and 7
# the same download by that build's vessiq-fetch from its vessiq-peerd (before against after a change).
# Every download is checked against the served files' SHA-256. Performance targets live here, never in the
# tests.
# shellcheck disable=SC2317  # the figures call their helpers through eval
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# ---- helpers (both roles) ----------------------------------------------------------------------------------

# Runs a command pinned to the given processors (all when the list is empty), in place of the shell that
# calls it, so that a background job's pid is the command's.
pin() {  # cpus, command...
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

# The CPU seconds (user + system) a running process has used so far, summed over the given pids.
proc_cpu() {
  local tick pid
  tick=$(getconf CLK_TCK)
  for pid in "$@"; do awk '{ print $14 + $15 }' "/proc/$pid/stat"; done |
    awk -v t="$tick" '{ s += $1 } END { printf "%.3f", s / t }'
}
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

# Whether the downloaded game holds exactly the served bytes.
same_bytes() {  # game id
  (cd "$WORK/dl" && sha256sum --quiet -c "$WORK/$1.sha256" >/dev/null 2>&1) && echo "sha256 equal" ||
    echo "SHA256 DIFFERS"
}

# One vessiq-fetch run into a fresh $WORK/dl; prints its summary line ("bytes=… seconds=… mb_per_s=…
# peak_rss_kib=…") followed by " cpu_s=…" (its CPU seconds), or nothing when it failed.
download() {  # game id, peer addresses...
  local game=$1 line
  shift
  rm -rf "$WORK/dl"
  line=$( (pin "$FETCH_CPUS" python3 "$WORK/timed.py" "$WORK/fetch.time" "${FETCH_USE:-$FETCH}" --identity "$WORK/id" \
    --game-dir "$WORK/dl" "$game" "$@") 2>"$WORK/fetch.err" | tail -1) || true
  [ -n "$line" ] || { echo "download_bench: vessiq-fetch failed:" >&2; cat "$WORK/fetch.err" >&2; }
  [ -z "$line" ] || echo "$line cpu_s=$(cut -d' ' -f2 "$WORK/fetch.time")"
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# Appends one run to the table: figure, side (download or yardstick), bytes, seconds, receiver CPU s,
# senders' CPU s, check.
record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$WORK/runs.tsv"; }
# Names a figure once: key, text, the side the ratio divides by, target.
figure() { printf '%s\t%s\t%s\n' "$@" >>"$WORK/figures.tsv"; }

# A download counted as one run of a figure; the serving processes' CPU time is read around it.
measure_download() {  # figure, game, serving pids (comma-separated), peer addresses...
  local key=$1 game=$2 pids=${3//,/ } before after line
  shift 3
  # shellcheck disable=SC2086
  before=$(proc_cpu $pids)
  line=$(download "$game" "$@")
  # shellcheck disable=SC2086
  after=$(proc_cpu $pids)
  if [ -z "$line" ]; then
    record "$key" "${SIDE:-download}" 0 0 0 0 "download FAILED"
    return
  fi
  record "$key" "${SIDE:-download}" "$(field bytes "$line")" "$(field seconds "$line")" "$(field cpu_s "$line")" \
    "$(sub "$after" "$before")" "$(same_bytes "$game")"
  echo "$line" >"$WORK/last-download"
}

# Starts a serving vessiq-peerd (of the build under test, or the given program) in the background, waits until
# it listens and prints its pid.
serve() {  # listen address, log[, program]
  (pin "$SERVE_CPUS" "${3:-$PEERD}" --game-dir "$WORK/served" --state-dir "$WORK/state-$$" --catalog G,S \
    --identity "$WORK/id" --no-mdns --listen "$1" --log warn,vessiq_peer::services::server=info) >"$2" 2>&1 &
  local pid=$! i
  for i in $(seq 1 200); do
    grep -q "Peer server listening on" "$2" && break
    sleep 0.05
  done
  echo "$pid"
}

# Helpers written into $WORK: a runner that reports a command's wall and CPU seconds (its children's
# included), and the table's summary.
write_helpers() {
  cat >"$WORK/timed.py" <<'EOF'
import os, sys, time
out, argv = sys.argv[1], sys.argv[2:]
start = time.monotonic()
pid = os.fork()
if pid == 0:
    os.execvp(argv[0], argv)
_, status, usage = os.wait4(pid, 0)
with open(out, "w") as f:
    f.write("%.3f %.3f\n" % (time.monotonic() - start, usage.ru_utime + usage.ru_stime))
sys.exit(os.waitstatus_to_exitcode(status))
EOF
  cat >"$WORK/summary.py" <<'EOF'
import statistics, sys
figures = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
runs = [line.rstrip("\n").split("\t") for line in open(sys.argv[2])]
def spread(values, fmt):
    if not values:
        return "n/a"
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), min(values), max(values))
def side(key, name):
    rows = [r for r in runs if r[0] == key and r[1] == name and float(r[3]) > 0]
    gib = [float(r[2]) / 2**30 for r in rows]
    return {
        "rate": [float(r[2]) / float(r[3]) / 1e6 for r in rows],
        "recv": [float(r[4]) / g for r, g in zip(rows, gib)],
        "procs": [float(r[4]) / float(r[3]) for r in rows],
        "send": [float(r[5]) / g for r, g in zip(rows, gib)],
        "checks": sorted({r[6] for r in runs if r[0] == key and r[1] == name}),
        "runs": len([r for r in runs if r[0] == key and r[1] == name]),
    }
for key, text, target in figures:
    print("%s %s" % (key, text))
    sides = {}
    for name in ("download", "yardstick"):
        s = side(key, name)
        if s["runs"] == 0:
            continue
        sides[name] = s
        print("  %-9s %s MB/s | receiver %s CPU s/GiB, %s processors | senders %s CPU s/GiB | %d run(s) %s" % (
            name, spread(s["rate"], "%.1f"), spread(s["recv"], "%.2f"), spread(s["procs"], "%.2f"),
            spread(s["send"], "%.2f"), s["runs"], ", ".join(c for c in s["checks"] if c)))
    if "download" in sides and "yardstick" in sides and sides["download"]["rate"] and sides["yardstick"]["rate"]:
        ratio = statistics.median(sides["download"]["rate"]) / statistics.median(sides["yardstick"]["rate"])
        print("  ratio of the median rates %.2f (target %s)" % (ratio, target))
EOF
}

# ---- the roles inside the namespaces: 1 downloads, 2..4 serve ----------------------------------------------
if [ "${1:-}" = "--in-namespace" ]; then
  if [ "$NETNS_INDEX" -gt 1 ]; then
    # Every address, as the launcher listens: its connections then take sockets of their own.
    pid=$(serve "0.0.0.0:4700" "$WORK/peerd-$NETNS_INDEX.log")
    echo "$pid" >"$WORK/peerd-$NETNS_INDEX.pid"
    if [ -n "$PEERD2" ]; then
      serve "0.0.0.0:4701" "$WORK/peerd2-$NETNS_INDEX.log" "$PEERD2" >"$WORK/peerd2-$NETNS_INDEX.pid"
    fi
    (pin "$SERVE_CPUS" iperf3 -s -D -B "$NETNS_ADDR" --pidfile "$WORK/iperf3-$NETNS_INDEX.pid") >/dev/null
    until [ -e "$WORK/done" ]; do sleep 0.2; done
    kill "$pid" 2>/dev/null || true
    [ -z "$PEERD2" ] || kill "$(cat "$WORK/peerd2-$NETNS_INDEX.pid")" 2>/dev/null || true
    kill "$(cat "$WORK/iperf3-$NETNS_INDEX.pid")" 2>/dev/null || true
    exit 0
  fi
  busy=()
  trap 'touch "$WORK/done"; for b in "${busy[@]}"; do kill "$b" 2>/dev/null || true; done' EXIT
  for i in 2 3 4; do
    until grep -qs "Peer server listening on" "$WORK/peerd-$i.log"; do sleep 0.1; done
    [ -z "$PEERD2" ] || until grep -qs "Peer server listening on" "$WORK/peerd2-$i.log"; do sleep 0.1; done
  done
  for i in 2 3 4; do until [ -s "$WORK/iperf3-$i.pid" ]; do sleep 0.1; done; done
  peer2="${NETNS_NAME%-*}-2"
  a=10.77.0.2:4700 b=10.77.0.3:4700 c=10.77.0.4:4700
  peerd_pids() {  # indexes
    local i out=""
    for i in "$@"; do out="$out,$(cat "$WORK/peerd${PEERS:-}-$i.pid")"; done
    echo "${out#,}"
  }
  game_bytes() { cat "$WORK/served/$1"/* | wc -c; }

  # iperf3 TCP from each given peer (an index) to here at once, the game's bytes split evenly among them,
  # counted as one yardstick run of the figure; with --against, the same download from the other build's peers.
  iperf() {  # figure, game, indexes...
    local key=$1 game=$2 i bytes n start end before after cpu=0 got=0
    shift 2
    if [ -n "$PEERD2" ]; then
      local addrs=()
      for i in "$@"; do addrs+=("10.77.0.$i:4701"); done
      PEERS=2 FETCH_USE=$FETCH2 SIDE=yardstick measure_download "$key" "$game" "$(PEERS=2 peerd_pids "$@")" "${addrs[@]}"
      return
    fi
    n=$#
    bytes=$(($(game_bytes "$game") / n))
    local pids=()
    for i in "$@"; do pids+=("$(cat "$WORK/iperf3-$i.pid")"); done
    before=$(proc_cpu "${pids[@]}")
    start=$(date +%s.%N)
    local clients=()
    for i in "$@"; do
      (pin "$FETCH_CPUS" python3 "$WORK/timed.py" "$WORK/iperf-$i.time" iperf3 -c "10.77.0.$i" -R -n "$bytes" -J) \
        >"$WORK/iperf-$i.json" &
      clients+=($!)
    done
    wait "${clients[@]}"
    end=$(date +%s.%N)
    after=$(proc_cpu "${pids[@]}")
    for i in "$@"; do
      cpu=$(awk -v a="$cpu" -v b="$(cut -d' ' -f2 "$WORK/iperf-$i.time")" 'BEGIN { print a + b }')
      got=$((got + $(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"]))' \
        "$WORK/iperf-$i.json" 2>/dev/null || echo 0)))
    done
    record "$key" yardstick "$got" "$(sub "$end" "$start")" "$cpu" "$(sub "$after" "$before")" ""
  }
  shape() {  # rate|none: every serving peer's egress
    local i
    for i in 2 3 4; do
      ip netns exec "${NETNS_NAME%-*}-$i" tc qdisc del dev lan0 root 2>/dev/null || true
      [ "$1" = none ] || ip netns exec "${NETNS_NAME%-*}-$i" tc qdisc add dev lan0 root tbf rate "$1" burst "$BURST" limit "$LIMIT"
    done
  }
  busy_start() {  # one busy loop per processor the downloader may use
    local cpu
    for cpu in $( (pin "$FETCH_CPUS" python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')); do
      taskset -c "$cpu" bash -c 'while :; do :; done' &
      busy+=($!)
    done
  }
  busy_stop() {
    local b
    for b in "${busy[@]}"; do kill "$b" 2>/dev/null || true; done
    busy=()
  }
  # Rounds of a download and its yardstick, the one or the other first by turns.
  rounds() {  # download command, yardstick command
    local r
    for r in $(seq 1 "$ROUNDS"); do
      if [ $((r % 2)) -eq 1 ]; then eval "$1"; eval "$2"; else eval "$2"; eval "$1"; fi
    done
  }
  all=$(peerd_pids 2 3 4)
  for fig in $FIGURES; do
    case $fig in
      2)
        figure 2 "three serving peers (download) against one (yardstick), veth MTU 1500, $GIB GiB" ">=2.50"
        rounds "measure_download 2 G $all $a $b $c" "measure_download 2y G $(peerd_pids 2) $a"
        sed -i 's/^2y\tdownload/2\tyardstick/' "$WORK/runs.tsv"
        ;;
      3)
        figure 3 "one peer over a 1 Gbit/s tbf link (burst $BURST, limit $LIMIT) against iperf3 TCP, $SHAPED_GIB GiB" ">=0.90"
        ip netns exec "$peer2" tc qdisc add dev lan0 root tbf rate 1gbit burst "$BURST" limit "$LIMIT"
        rounds "measure_download 3 S $(peerd_pids 2) $a" "iperf 3 S 2"
        ip netns exec "$peer2" tc qdisc del dev lan0 root
        ;;
      5)
        figure 5 "one peer over 1 Gbit/s with 1 % loss (nftables) against iperf3 TCP, $SHAPED_GIB GiB" ">=0.80"
        ip netns exec "$peer2" tc qdisc add dev lan0 root tbf rate 1gbit burst "$BURST" limit "$LIMIT"
        ip netns exec "$peer2" nft add table inet vessiq_loss
        ip netns exec "$peer2" nft add chain inet vessiq_loss out '{ type filter hook output priority 0; }'
        ip netns exec "$peer2" nft add rule inet vessiq_loss out oifname lan0 numgen random mod 100 '<' 1 drop
        rounds "measure_download 5 S $(peerd_pids 2) $a" "iperf 5 S 2"
        ip netns exec "$peer2" nft delete table inet vessiq_loss
        ip netns exec "$peer2" tc qdisc del dev lan0 root
        ;;
      6)
        for rate in $RATES; do
          shape "$rate"
          figure "6-$rate-three" "three peers, each link $rate tbf, against iperf3 from the same three, $GIB GiB" ">=0.85"
          rounds "measure_download 6-$rate-three G $all $a $b $c" "iperf 6-$rate-three G 2 3 4"
          figure "6-$rate-one" "one peer, its link $rate tbf, against iperf3 from it, $GIB GiB" ">=0.90"
          rounds "measure_download 6-$rate-one G $(peerd_pids 2) $a" "iperf 6-$rate-one G 2"
        done
        shape none
        ;;
      7)
        shape 1gbit
        busy_start
        figure 7 "three peers at 1 Gbit/s, every processor of the downloader busy, against iperf3 under the same load, $GIB GiB" ">=0.85"
        rounds "measure_download 7 G $all $a $b $c" "iperf 7 G 2 3 4"
        busy_stop
        shape none
        ;;
      4)
        figure 4 "three peers, one killed (SIGKILL) halfway, $GIB GiB" "completes"
        measure_download 4t G "$all" "$a" "$b" "$c"
        half=$(awk -v s="$(field seconds "$(cat "$WORK/last-download")")" 'BEGIN { printf "%.2f", s / 2 }')
        sed -i '/^4t\t/d' "$WORK/runs.tsv"
        measure_download 4 G "$all" "$a" "$b" "$c" &
        fetch_pid=$!
        sleep "$half"
        kill -9 "$(cat "$WORK/peerd-3.pid")"
        wait "$fetch_pid" || true
        ;;
    esac
  done
  exit 0
fi

# ---- the run --------------------------------------------------------------------------------------------------
build="$root/build/release"
against=""
GIB=4
SHAPED_GIB=1
ROUNDS=3
FIGURES="1 2 3 5 6 7 4"
RATES="500mbit 1gbit"
FETCH_CPUS=""
SERVE_CPUS=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --gib) GIB=$2; shift 2 ;;
    --shaped-gib) SHAPED_GIB=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --figures) FIGURES=$2; shift 2 ;;
    --rates) RATES=$2; shift 2 ;;
    --fetch-cpus) FETCH_CPUS=$2; shift 2 ;;
    --serve-cpus) SERVE_CPUS=$2; shift 2 ;;
    --against) against=$(cd "$2" && pwd); shift 2 ;;
    *) sed -n '2,25p' "$0" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "download_bench: needs root" >&2; exit 2; }
export PEERD="$build/tools/vessiq-peerd/vessiq-peerd"
export FETCH="$build/tools/vessiq-fetch/vessiq-fetch"
export PEERD2="" FETCH2=""
[ -z "$against" ] || export PEERD2="$against/tools/vessiq-peerd/vessiq-peerd" FETCH2="$against/tools/vessiq-fetch/vessiq-fetch"
quic_bench="$build/tools/vessiq-quic-bench/vessiq-quic-bench"
for program in "$PEERD" "$FETCH" "$quic_bench" ${against:+"$PEERD2" "$FETCH2"} "$(command -v iperf3)" "$(command -v nft)" "$(command -v python3)"; do
  [ -x "$program" ] || { echo "download_bench: missing $program (release preset, scripts/setup.sh)" >&2; exit 2; }
done
WORK=$(mktemp -d /dev/shm/vessiq-download-bench.XXXXXX)
export WORK BURST=256kb LIMIT=4mb GIB SHAPED_GIB ROUNDS FIGURES RATES FETCH_CPUS SERVE_CPUS
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

write_helpers
: >"$WORK/runs.tsv"
: >"$WORK/figures.tsv"
bash "$root/scripts/make-identity.sh" "$WORK/id" >/dev/null
# A game of 8 archives of random bytes and its version.ini, with the SHA-256 of its files.
make_game() {  # game id, GiB
  local dir=$WORK/served/$1 mib=$(($2 * 1024 / 8)) i
  mkdir -p "$dir"
  for i in 1 2 3 4 5 6 7 8; do
    head -c "$((mib << 20))" /dev/urandom >"$dir/part$i.ovk"
  done
  printf 20240101 >"$dir/version.ini"
  (cd "$WORK/served" && sha256sum "$1"/*.ovk "$1/version.ini") >"$WORK/$1.sha256"
}
echo "making a $GIB GiB game G and a $SHAPED_GIB GiB game S in $WORK ..."
make_game G "$GIB"
make_game S "$SHAPED_GIB"

if [[ " $FIGURES " == *" 1 "* ]]; then
  echo "1. loopback ..."
  server_pid=$(serve 0.0.0.0:0 "$WORK/peerd-lo.log")
  pids+=("$server_pid")
  lo_addr=127.0.0.1:$(sed -n 's/.*Peer server listening on [0-9.]*:\([0-9]*\).*/\1/p' "$WORK/peerd-lo.log")
  (pin "$SERVE_CPUS" "$quic_bench" server --identity "$WORK/id" --port 0) >"$WORK/qb.out" 2>&1 &
  qb_pid=$!
  pids+=("$qb_pid")
  until [ -s "$WORK/qb.out" ]; do sleep 0.05; done
  if [ -n "$against" ]; then
    lo2_pid=$(serve 0.0.0.0:0 "$WORK/peerd2-lo.log" "$PEERD2")
    pids+=("$lo2_pid")
    lo2_addr=127.0.0.1:$(sed -n 's/.*Peer server listening on [0-9.]*:\([0-9]*\).*/\1/p' "$WORK/peerd2-lo.log")
  fi
  quic_bench_run() {
    local before after line
    if [ -n "$against" ]; then
      FETCH_USE=$FETCH2 SIDE=yardstick measure_download 1 G "$lo2_pid" "$lo2_addr"
      return
    fi
    before=$(proc_cpu "$qb_pid")
    line=$( (pin "$FETCH_CPUS" python3 "$WORK/timed.py" "$WORK/qb.time" "$quic_bench" client --identity "$WORK/id" \
      --port "$(head -1 "$WORK/qb.out")" --bytes "$((GIB << 30))" --streams 1) | grep ' MB/s')
    after=$(proc_cpu "$qb_pid")
    record 1 yardstick "$((GIB << 30))" "$(sed -n 's/.* in \([0-9.]*\) s:.*/\1/p' <<<"$line")" \
      "$(cut -d' ' -f2 "$WORK/qb.time")" "$(sub "$after" "$before")" ""
  }
  figure 1 "loopback, $GIB GiB: vessiq-fetch from one vessiq-peerd against vessiq-quic-bench on one connection" ">=0.80"
  for r in $(seq 1 "$ROUNDS"); do
    if [ $((r % 2)) -eq 1 ]; then measure_download 1 G "$server_pid" "$lo_addr"; quic_bench_run
    else quic_bench_run; measure_download 1 G "$server_pid" "$lo_addr"; fi
  done
  fetch_rss=$(awk -v k="$(field peak_rss_kib "$(cat "$WORK/last-download")")" 'BEGIN { printf "%.0f", k / 1024 }')
  serve_rss=$(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status")
  kill "$server_pid" "$qb_pid" ${lo2_pid:+"$lo2_pid"}
  rm -rf "$WORK/dl"
fi

ns_figures=$(for f in $FIGURES; do [ "$f" = 1 ] || printf '%s ' "$f"; done)
if [ -n "$ns_figures" ]; then
  echo "${ns_figures}in namespaces ..."
  bash "$root/scripts/netns.sh" --timeout 7200 4 "bash '$here/download_bench.sh' --in-namespace" >"$WORK/netns.out" ||
    { cat "$WORK/netns.out"; exit 1; }
fi
echo
echo "median (min-max) of $ROUNDS round(s); MB = 10^6 bytes; fetch CPUs: ${FETCH_CPUS:-any}, serving CPUs: ${SERVE_CPUS:-any}"
[ -z "$against" ] || echo "download: $build; yardstick of 1, 3, 5, 6, 7: the same download by $against"
python3 "$WORK/summary.py" "$WORK/figures.tsv" "$WORK/runs.tsv"
[ -z "${fetch_rss:-}" ] || echo "peak RSS on loopback: vessiq-fetch $fetch_rss MiB, vessiq-peerd $serve_rss MiB (target <= 256 each)"
