#!/usr/bin/env bash
# download_bench: the game download's figures, each beside its yardstick, in one run. Needs root (network
# namespaces, tc, nftables), iproute2, iperf3, nftables and a release build.
#
#   tools/download_bench/download_bench.sh [--build DIR] [--gib N] [--shaped-gib N]
#
#   1. loopback: one vessiq-peerd serving an N GiB game (8 files, default 4 GiB) to vessiq-fetch, both in
#      tmpfs, beside vessiq-quic-bench moving as many bytes on one connection; peak RSS of both processes
#   2. three serving peers against one, in the namespaces of scripts/netns.sh (veth links, MTU 1500)
#   3. one peer over a 1 Gbit/s link (tc tbf) against an iperf3 TCP transfer over the same link
#   4. three peers, one killed (SIGKILL) halfway: the download completes from the other two
#   5. the 1 Gbit/s link with 1 % random loss (nftables) against iperf3 TCP under the same loss
#   6. each serving peer's link shaped to 500 Mbit/s, then 1 Gbit/s (tc tbf): the N GiB game from the three and
#      from one, against iperf3 TCP from the same three at once and from one
# The shaped runs (3, 5) move a --shaped-gib game (default 1 GiB). MB = 10^6 bytes. Every download is checked
# against the served files' SHA-256. Performance targets live here, never in the tests.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# ---- helpers (both roles) ----------------------------------------------------------------------------------

# Whether the downloaded game holds exactly the served bytes.
same_bytes() {  # game id
  (cd "$WORK/dl" && sha256sum --quiet -c "$WORK/$1.sha256" >/dev/null 2>&1) && echo "sha256 equal" ||
    echo "SHA256 DIFFERS"
}

# One vessiq-fetch run into a fresh $WORK/dl; prints its summary line ("bytes=… seconds=… mb_per_s=…
# peak_rss_kib=…"), or nothing when it failed.
download() {  # game id, peer addresses...
  local game=$1 line
  shift
  rm -rf "$WORK/dl"
  line=$("$FETCH" --identity "$WORK/id" --game-dir "$WORK/dl" "$game" "$@" 2>"$WORK/fetch.err" | tail -1) || true
  [ -n "$line" ] || { echo "download_bench: vessiq-fetch failed:" >&2; cat "$WORK/fetch.err" >&2; }
  echo "$line"
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# Starts a serving vessiq-peerd in the background, waits until it listens and prints its pid.
serve() {  # listen address, log
  "$PEERD" --game-dir "$WORK/served" --state-dir "$WORK/state-$$" --catalog G,S --identity "$WORK/id" \
    --no-mdns --listen "$1" --log warn,vessiq_peer::services::server=info >"$2" 2>&1 &
  local pid=$! i
  for i in $(seq 1 200); do
    grep -q "Peer server listening on" "$2" && break
    sleep 0.05
  done
  echo "$pid"
}

# ---- the roles inside the namespaces: 1 downloads, 2..4 serve ----------------------------------------------
if [ "${1:-}" = "--in-namespace" ]; then
  if [ "$NETNS_INDEX" -gt 1 ]; then
    pid=$(serve "$NETNS_ADDR:4700" "$WORK/peerd-$NETNS_INDEX.log")
    echo "$pid" >"$WORK/peerd-$NETNS_INDEX.pid"
    iperf3 -s -D -B "$NETNS_ADDR" --pidfile "$WORK/iperf3-$NETNS_INDEX.pid" >/dev/null
    until [ -e "$WORK/done" ]; do sleep 0.2; done
    kill "$pid" 2>/dev/null || true
    kill "$(cat "$WORK/iperf3-$NETNS_INDEX.pid")" 2>/dev/null || true
    exit 0
  fi
  trap 'touch "$WORK/done"' EXIT
  for i in 2 3 4; do
    until grep -qs "Peer server listening on" "$WORK/peerd-$i.log"; do sleep 0.1; done
  done
  for i in 2 3 4; do until [ -e "$WORK/iperf3-$i.pid" ]; do sleep 0.1; done; done
  peer2="${NETNS_NAME%-*}-2"
  a=10.77.0.2:4700 b=10.77.0.3:4700 c=10.77.0.4:4700
  iperf_mb() {  # iperf3 TCP from each given peer to here at once, MB/s summed
    local host
    for host in "$@"; do
      iperf3 -c "$host" -R -t 10 -J >"$WORK/iperf-$host.json" &
    done
    wait
    for host in "$@"; do cat "$WORK/iperf-$host.json"; done |
      python3 -c 'import json,sys
dec, text, total = json.JSONDecoder(), sys.stdin.read(), 0.0
while text.strip():
    doc, end = dec.raw_decode(text.lstrip()); text = text.lstrip()[end:]
    total += doc["end"]["sum_received"]["bits_per_second"]
print("%.1f" % (total / 8e6))'
  }
  shape() {  # rate|none: every serving peer's egress
    local i
    for i in 2 3 4; do
      ip netns exec "${NETNS_NAME%-*}-$i" tc qdisc del dev lan0 root 2>/dev/null || true
      [ "$1" = none ] || ip netns exec "${NETNS_NAME%-*}-$i" tc qdisc add dev lan0 root tbf rate "$1" burst "$BURST" limit "$LIMIT"
    done
  }
  {
    echo "one='$(download G "$a")'"
    echo "three='$(download G "$a" "$b" "$c")'"
    echo "check2='$(same_bytes G)'"

    ip netns exec "$peer2" tc qdisc add dev lan0 root tbf rate 1gbit burst "$BURST" limit "$LIMIT"
    echo "shaped='$(download S "$a")'"
    echo "check3='$(same_bytes S)'"
    echo "tcp3='$(iperf_mb 10.77.0.2)'"

    ip netns exec "$peer2" nft add table inet vessiq_loss
    ip netns exec "$peer2" nft add chain inet vessiq_loss out '{ type filter hook output priority 0; }'
    ip netns exec "$peer2" nft add rule inet vessiq_loss out oifname lan0 numgen random mod 100 '<' 1 drop
    echo "lossy='$(download S "$a")'"
    echo "check5='$(same_bytes S)'"
    echo "tcp5='$(iperf_mb 10.77.0.2)'"
    ip netns exec "$peer2" nft delete table inet vessiq_loss
    ip netns exec "$peer2" tc qdisc del dev lan0 root

    for rate in 500mbit 1gbit; do
      shape "$rate"
      echo "three_$rate='$(download G "$a" "$b" "$c")'"
      echo "check6_three_$rate='$(same_bytes G)'"
      echo "one_$rate='$(download G "$a")'"
      echo "check6_one_$rate='$(same_bytes G)'"
      echo "tcp_three_$rate='$(iperf_mb 10.77.0.2 10.77.0.3 10.77.0.4)'"
      echo "tcp_one_$rate='$(iperf_mb 10.77.0.2)'"
    done
    shape none
  } >"$WORK/figures.sh"
  # shellcheck source=/dev/null
  source "$WORK/figures.sh"
  half=$(awk -v s="$(field seconds "$three")" 'BEGIN { printf "%.2f", s / 2 }')
  download G "$a" "$b" "$c" >"$WORK/killed.out" &
  fetch_pid=$!
  sleep "$half"
  kill -9 "$(cat "$WORK/peerd-3.pid")"
  wait "$fetch_pid" || true
  { echo "half='$half'"; echo "killed='$(cat "$WORK/killed.out")'"; echo "check4='$(same_bytes G)'"; } \
    >>"$WORK/figures.sh"
  exit 0
fi

# ---- the run --------------------------------------------------------------------------------------------------
build="$root/build/release"
gib=4
shaped_gib=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --gib) gib=$2; shift 2 ;;
    --shaped-gib) shaped_gib=$2; shift 2 ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "download_bench: needs root" >&2; exit 2; }
export PEERD="$build/tools/vessiq-peerd/vessiq-peerd"
export FETCH="$build/tools/vessiq-fetch/vessiq-fetch"
quic_bench="$build/tools/vessiq-quic-bench/vessiq-quic-bench"
for program in "$PEERD" "$FETCH" "$quic_bench" "$(command -v iperf3)" "$(command -v nft)"; do
  [ -x "$program" ] || { echo "download_bench: missing $program (release preset, scripts/setup.sh)" >&2; exit 2; }
done
WORK=$(mktemp -d /dev/shm/vessiq-download-bench.XXXXXX)
export WORK BURST=256kb LIMIT=4mb
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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
echo "making a $gib GiB game G and a $shaped_gib GiB game S in $WORK ..."
make_game G "$gib"
make_game S "$shaped_gib"

echo "1. loopback ..."
server_pid=$(serve 127.0.0.1:0 "$WORK/peerd-lo.log")
pids+=("$server_pid")
loopback=$(download G "$(sed -n 's/.*Peer server listening on \([0-9.:]*\).*/\1/p' "$WORK/peerd-lo.log")")
check1=$(same_bytes G)
serve_rss=$(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$server_pid/status")
kill "$server_pid"
rm -rf "$WORK/dl"
"$quic_bench" server --identity "$WORK/id" --port 0 >"$WORK/qb.out" 2>&1 &
pids+=("$!")
until [ -s "$WORK/qb.out" ]; do sleep 0.05; done
qb=$("$quic_bench" client --identity "$WORK/id" --port "$(head -1 "$WORK/qb.out")" --bytes "$((gib << 30))" --streams 1)
qb_rate=$(sed -n 's/.*: \([0-9.]*\) MB\/s.*/\1/p' <<<"$qb")
kill "${pids[-1]}"

echo "2.-6. in namespaces ..."
bash "$root/scripts/netns.sh" --timeout 1800 4 "bash '$here/download_bench.sh' --in-namespace" >"$WORK/netns.out" ||
  { cat "$WORK/netns.out"; exit 1; }
# shellcheck source=/dev/null
source "$WORK/figures.sh"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
rate() { field mb_per_s "$1"; }
echo
echo "figure                                    download       yardstick              ratio  target  check"
printf "1 loopback, %s GiB                        %7s MB/s   quic-bench %7s MB/s  %5s  >=0.80  %s\n" \
  "$gib" "$(rate "$loopback")" "$qb_rate" "$(ratio "$(rate "$loopback")" "$qb_rate")" "$check1"
printf "  peak RSS: vessiq-fetch %s MiB, vessiq-peerd %s MiB (target <= 256 each)\n" \
  "$(awk -v k="$(field peak_rss_kib "$loopback")" 'BEGIN { printf "%.0f", k / 1024 }')" "$serve_rss"
printf "2 three peers, veth MTU 1500               %7s MB/s   one peer %9s MB/s  %5s  >=2.50  %s\n" \
  "$(rate "$three")" "$(rate "$one")" "$(ratio "$(rate "$three")" "$(rate "$one")")" "$check2"
printf "3 1 Gbit/s tbf (burst %s, limit %s)   %7s MB/s   iperf3 TCP %7s MB/s  %5s  >=0.90  %s\n" \
  "$BURST" "$LIMIT" "$(rate "$shaped")" "$tcp3" "$(ratio "$(rate "$shaped")" "$tcp3")" "$check3"
printf "4 three peers, one killed after %5s s    %7s MB/s   %-22s        %s\n" "$half" "$(rate "$killed")" \
  "$([ -n "$killed" ] && echo "completed" || echo "download FAILED")" "$check4"
printf "5 1 Gbit/s, 1 %% loss (nftables)          %7s MB/s   iperf3 TCP %7s MB/s  %5s  >=0.80  %s\n" \
  "$(rate "$lossy")" "$tcp5" "$(ratio "$(rate "$lossy")" "$tcp5")" "$check5"
for rate in 500mbit 1gbit; do
  three_r=$(rate "$(eval echo "\$three_$rate")") one_r=$(rate "$(eval echo "\$one_$rate")")
  tcp_three=$(eval echo "\$tcp_three_$rate") tcp_one=$(eval echo "\$tcp_one_$rate")
  printf "6 %-7s tbf, three peers, %s GiB        %7s MB/s   iperf3 three %5s MB/s  %5s  >=0.85  %s\n" \
    "$rate" "$gib" "$three_r" "$tcp_three" "$(ratio "$three_r" "$tcp_three")" "$(eval echo "\$check6_three_$rate")"
  printf "  %-7s tbf, one peer, %s GiB           %7s MB/s   iperf3 one %7s MB/s  %5s  >=0.90  %s\n" \
    "$rate" "$gib" "$one_r" "$tcp_one" "$(ratio "$one_r" "$tcp_one")" "$(eval echo "\$check6_one_$rate")"
  printf "  %-7s three peers / one peer: %s (iperf3: %s); vessiq-fetch peak RSS %s MiB (target <= 256)\n" "$rate" \
    "$(ratio "$three_r" "$one_r")" "$(ratio "$tcp_three" "$tcp_one")" \
    "$(awk -v k="$(field peak_rss_kib "$(eval echo "\$three_$rate")")" 'BEGIN { printf "%.0f", k / 1024 }')"
done
