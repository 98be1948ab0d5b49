#!/usr/bin/env bash
# Label `lan` (needs root): three vessiq-peerd in namespaces; peers 1 and 2 hold game G (and a larger game H),
# peer 3 holds nothing and takes commands on its standard input. Peer 3 asks for G's file list, downloads G
# from both holders (SHA-256 equal), installs it with the copying test unpacker, and peers 1 and 2 see it offer
# G after its library change (15 s is only the bound for failure; the time taken is printed). Then peer 3
# downloads H over links slowed to 40 Mbit/s and cancels midway: H's folder holds no payload afterwards and H is
# free again.
#   tests/peer/handlers/lan_download_test.sh <vessiq-peerd program>
# Exits 77 (skipped) without root or without namespaces.
set -euo pipefail
peerd=$1
source "$(dirname "$0")/../../support/lan_common.sh"

mkdir -p "$work/G/maps" "$work/H"
echo 20240101 > "$work/G/version.ini"
head -c 2097152 /dev/urandom > "$work/G/data.ovk"
head -c 2097152 /dev/urandom > "$work/G/maps/m1.bin"
echo 20240101 > "$work/H/version.ini"
head -c 67108864 /dev/urandom > "$work/H/big.ovk"
for i in 1 2; do mkdir -p "$work/$i/games" && cp -r "$work/G" "$work/H" "$work/$i/games/"; done
mkdir -p "$work/3/games"

out=$(bash "$netns" --timeout 150 3 '
  work="'"$work"'"; peerd="'"$peerd"'"
  dir="$work/$NETNS_INDEX"
  args=(--game-dir "$dir/games" --state-dir "$dir/state" --catalog G,H --identity "$work/identity"
        --log debug,vessiq_mdns::daemon=off)
  if [ $NETNS_INDEX != 3 ]; then
    tc qdisc add dev lan0 root tbf rate 40mbit burst 64kb latency 500ms
    "$peerd" "${args[@]}" > "$dir/log" 2>&1 &
    pid=$!
    for _ in $(seq 1 1200); do [ -e "$work/done" ] && break; sleep 0.1; done
    kill -TERM $pid; wait $pid; cat "$dir/log"; exit 0
  fi

  log="$dir/log"
  mkfifo "$dir/commands"
  "$peerd" "${args[@]}" --commands --test-unpacker < "$dir/commands" > "$log" 2>&1 &
  pid=$!
  exec 3>"$dir/commands"
  finish() { touch "$work/done"; exec 3>&-; kill -TERM $pid; wait $pid || true; cat "$log"; exit "$1"; }
  ms() { echo $(( $(date +%s%N) / 1000000 )); }
  # Waits up to $2 seconds for a line matching $1 in file $3 (the own log by default) after line $4.
  await() {
    local file=${3:-$log} from=${4:-0}
    for _ in $(seq 1 $(( $2 * 50 ))); do
      tail -n +$(( from + 1 )) "$file" | grep -q -- "$1" && return 0
      sleep 0.02
    done
    echo "TIMEOUT waiting for: $1"; return 1
  }
  lines() { wc -l < "${1:-$log}"; }

  await "Event ListGames.* G/2" 30 || finish 1
  echo "GetGame G" >&3
  await "Event GotGameFiles G" 20 || finish 1
  echo "DownloadGameFiles G Ann english" >&3
  await "Event \(LocalLibraryChanged.* G\|InstallGameFailed G\|DownloadGameFilesFailed G\)" 60 || finish 1
  grep -q "Event LocalLibraryChanged.* G" "$log" || finish 1
  t0=$(ms)
  for peer in 1 2; do
    base=$(grep -n "Event ListGames.* G/1" "$work/$peer/log" | tail -1 | cut -d: -f1)
    await "Event ListGames.* G/2" 15 "$work/$peer/log" "${base:-0}" || finish 1
    echo "DELTA $peer $(( $(ms) - t0 ))"
  done
  await "Event InstallGameFinished G" 30 || finish 1

  mark=$(lines)
  echo "GetGame H" >&3
  await "Event GotGameFiles H" 20 "" $mark || finish 1
  echo "DownloadGameFiles H" >&3
  await "Event DownloadGameFilesProgress H [1-9][0-9]*/" 60 "" $mark || finish 1
  cancelled=$(lines)
  echo "CancelDownload H" >&3
  await "Event ActiveOperationsChanged$" 30 "" $cancelled || finish 1
  sleep 1
  echo "H FILES $(find "$dir/games/H" -type f 2>/dev/null | wc -l)"
  finish 0') || { echo "$out"; echo "FAIL: a namespace command failed"; exit 1; }

for f in version.ini data.ovk maps/m1.bin; do
  [ "$(sha256sum < "$work/3/games/G/$f")" = "$(sha256sum < "$work/G/$f")" ] || fail "G/$f differs on peer 3"
done
cmp -s "$work/3/games/G/local/data" "$work/G/data.ovk" || fail "G was not installed on peer 3"
for i in 1 2; do
  grep -q "^\[3\] .*Event DownloadGameFileChunkFinished G .* 10.77.0.$i:" <<<"$out" || fail "no chunk of G came from peer $i"
  grep -q "^\[3\] DELTA $i " <<<"$out" || fail "peer $i did not see the library of peer 3 change"
done
grep -q "^\[3\] H FILES 0$" <<<"$out" || fail "the cancelled download left payload in H's folder"
! grep -q "^\[3\] .*Event DownloadGameFiles\(Finished\|Failed\) H" <<<"$out" || fail "a cancelled download reported an end"
grep -q "^\[3\] .*Download cancelled for H" <<<"$out" || fail "the download of H was not cancelled"
grep -E "^\[3\] (DELTA|H FILES)" <<<"$out"
[ -z "${LAN_LOG:-}" ] || echo "$out" > "$LAN_LOG"
echo "lan download test passed"
