#!/usr/bin/env bash
# file_list_bench: a large game's file list, and the download of a game of many small files, between
# vessiq-peerd programs on 127.0.0.1 while busy loops keep every processor they may use busy. Needs a release
# build.
#
#   tools/file_list_bench/file_list_bench.sh [--build DIR] [--cpus LIST] [--busy N] [--list-files N]
#                                            [--download-files N] [--rounds N]
#
#   1. the file list of game L (--list-files one-byte files, default 300,000, a thousand to a folder), asked
#      by a vessiq-peerd of another that serves it, with the launcher's own GetGame command, --rounds times
#      (default 3): seconds from the command to its GotGameFiles event (min / median / max), the processor
#      time each of the two peers spent meanwhile, and the files the event counts;
#   2. then, the busy loops stopped, vessiq-fetch downloads game D (--download-files one-byte files, default
#      100,000) from the same peer: its seconds, and whether every file arrived byte-exact.
# Every program, and for the lists --busy busy loops per processor (default 4), run on the processors of --cpus
# (a taskset list, default every one), so the lists' figures are those of a machine whose processors are all
# busy, however many others it has. The games are made in /dev/shm and removed at the end (kept with KEEP=1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/release"
cpus="0-$(($(nproc --all) - 1))"
busy=4
list_files=300000
download_files=100000
rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --list-files) list_files=$2; shift 2 ;;
    --download-files) download_files=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
peerd="$build/tools/vessiq-peerd/vessiq-peerd"
fetch="$build/tools/vessiq-fetch/vessiq-fetch"
for program in "$peerd" "$fetch"; do
  [ -x "$program" ] || { echo "file_list_bench: missing $program (cmake --build --preset release)" >&2; exit 2; }
done
processors=$(taskset -c "$cpus" nproc)
# $work with the shared identity in $work/identity, `pids` killed on exit, `wait_for` and `fail`.
export TMPDIR=/dev/shm
source "$root/tests/support/programs.sh"

now_ns() { date +%s%N; }
# The processor time a process has used so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }

# A game of one-byte files (each byte from its number), a thousand to a folder, and its version.ini.
make_game() {  # game id, files
  python3 - "$work/served" "$1" "$2" <<'EOF'
import os, sys
root, game, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for n in range(count):
    folder = os.path.join(root, game, "data", "%04d" % (n // 1000))
    if n % 1000 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d.bin" % n), "wb") as out:
        out.write(bytes([n % 251]))
with open(os.path.join(root, game, "version.ini"), "w") as out:
    out.write("20240101")
EOF
}

echo "making game L of $list_files files and game D of $download_files files in $work ..."
make_game L "$list_files"
make_game D "$download_files"

taskset -c "$cpus" "$peerd" --game-dir "$work/served" --state-dir "$work/state-served" --catalog L,D --identity "$work/identity" \
  --listen 127.0.0.1:0 --no-mdns --log warn,vessiq_peer::services::server=info,vessiq_peer::services::stream=info \
  >"$work/served.log" 2>&1 &
served_pid=$!
pids+=($!)
wait_for "$work/served.log" "Peer server listening on" 60 || fail "the serving peer did not start"
addr=$(sed -n 's/.*Peer server listening on \([0-9.:]*\).*/\1/p' "$work/served.log" | head -n1)

mkfifo "$work/commands"
taskset -c "$cpus" "$peerd" --game-dir "$work/asking" --state-dir "$work/state-asking" --catalog L,D --identity "$work/identity" \
  --listen 127.0.0.1:0 --no-mdns --connect "$addr" --commands --log warn,vessiq_peerd=debug,vessiq_peer::handlers=info \
  <"$work/commands" >"$work/asking.log" 2>&1 &
asking_pid=$!
pids+=($!)
exec 3>"$work/commands"
# The serving peer scans both games before its handshake offers them.
wait_for "$work/asking.log" "Event ListGames.* D/1.* L/1" 600 || fail "the asking peer did not see L and D"

busy_pids=()
for ((i = 0; i < busy * processors; i++)); do
  taskset -c "$cpus" bash -c 'while :; do :; done' &
  busy_pids+=($!)
done
pids+=("${busy_pids[@]}")
echo "$((busy * processors)) busy loops on processors $cpus ($processors)"

times=()
for ((round = 1; round <= rounds; round++)); do
  before=$(grep -c "Event \(GotGameFiles\|DownloadGameFilesFailed\) L" "$work/asking.log" || true)
  start=$(now_ns)
  served_cpu=$(cpu_ticks "$served_pid")
  asking_cpu=$(cpu_ticks "$asking_pid")
  echo "GetGame L" >&3
  deadline=$((SECONDS + 300))
  until [ "$(grep -c "Event \(GotGameFiles\|DownloadGameFilesFailed\) L" "$work/asking.log" || true)" -gt "$before" ]; do
    ((SECONDS < deadline)) || fail "no answer for L in 300 s"
    sleep 0.02
  done
  took=$(($(now_ns) - start))
  served_cpu=$(($(cpu_ticks "$served_pid") - served_cpu))
  asking_cpu=$(($(cpu_ticks "$asking_pid") - asking_cpu))
  got=$(grep "Event \(GotGameFiles\|DownloadGameFilesFailed\) L" "$work/asking.log" | tail -n1)
  files=$(sed -n 's/.*Event GotGameFiles L \([0-9]*\) files.*/\1/p' <<<"$got")
  [ -n "$files" ] || fail "round $round: $got"
  tick=$(getconf CLK_TCK)
  echo "round $round: list of L, $files entries, in $(seconds "$took") s; processor time of the serving peer" \
    "$(awk -v t="$served_cpu" -v hz="$tick" 'BEGIN { printf "%.2f", t / hz }') s, of the asking peer" \
    "$(awk -v t="$asking_cpu" -v hz="$tick" 'BEGIN { printf "%.2f", t / hz }') s"
  times+=("$took")
done
read -r min median max < <(printf '%s\n' "${times[@]}" | sort -n |
  awk '{ t[NR] = $1 } END { print t[1], t[int((NR + 1) / 2)], t[NR] }')

((${#busy_pids[@]} == 0)) || kill "${busy_pids[@]}"
start=$(now_ns)
summary=$(taskset -c "$cpus" "$fetch" --identity "$work/identity" --game-dir "$work/fetched" D "$addr" 2>"$work/fetch.log" |
  tail -n1) || fail "vessiq-fetch failed"
fetched=$(($(now_ns) - start))
if diff -r "$work/served/D" "$work/fetched/D" >/dev/null; then exact="byte-exact"; else exact="FILES DIFFER"; fi

echo
echo "file list of $list_files files, $((busy * processors)) busy loops on $processors processors:" \
  "min $(seconds "$min") s, median $(seconds "$median") s, max $(seconds "$max") s over $rounds rounds"
echo "download of $download_files one-byte files (no busy loops): $(seconds "$fetched") s ($summary), $exact"
