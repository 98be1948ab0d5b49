#!/usr/bin/env bash
# Label `hostile`: a `vessiq-peerd --commands` downloader on 127.0.0.1 against lying and long file lists.
#   - Game G: two honest vessiq-peerd list G/data/b.bin with 3 MiB; a hostile peer lists it three times (once
#     with backslashes) with 1000 bytes. Its entries are one vote: the download of G gets b.bin's 3 MiB.
#   - Game M: three hostile peers list BIG files each (100,000 by default; a tie on one extra file makes the
#     size check fail once it has gone through them all). GetPeerCount sent just after DownloadGameFiles is
#     answered before the size check ends: the check does not hold up the command loop.
# Runs in a network namespace of its own with only a loopback, where every peer announces 127.0.0.1; exits 77
# (skipped) without root.
#   tests/peer/peerd_majority_test.sh <vessiq-peerd program> <hostile_peer program>
set -euo pipefail
if [ -z "${VESSIQ_MAJORITY_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
  exec unshare --net env VESSIQ_MAJORITY_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
peerd=$1
hostile=$2
big=${BIG:-100000}
source "$(dirname "$0")/../support/programs.sh"
log="$work/downloader.log"

connect=()
# Starts a hostile peer named $1 with the `list` arguments that follow, to be connected to.
start_hostile() {
  local name=$1
  shift
  "$hostile" "$work/identity" list "$@" > "$work/$name.log" 2>&1 &
  pids+=($!)
  wait_for "$work/$name.log" '^LISTENING ' 20 || fail "hostile peer $name did not start"
  connect+=(--connect "$(sed -n 's/^LISTENING //p' "$work/$name.log")")
}

# Starts an honest vessiq-peerd named $1 serving $work/$1/games, to be connected to.
start_honest() {
  "$peerd" --game-dir "$work/$1/games" --state-dir "$work/$1/state" --catalog G --identity "$work/identity" \
      --listen 127.0.0.1:0 --no-mdns --log info > "$work/$1.log" 2>&1 &
  pids+=($!)
  wait_for "$work/$1.log" 'Peer server listening on ' 30 || fail "peer $1 did not listen"
  connect+=(--connect "$(sed -n 's/.*Peer server listening on \([0-9.:]*\).*/\1/p' "$work/$1.log" | head -n1)")
}

mkdir -p "$work/G/data"
echo 20240101 > "$work/G/version.ini"
head -c 3145728 /dev/urandom > "$work/G/data/b.bin"
head -c 4096 /dev/urandom > "$work/G/data/a.bin"
for i in 1 2; do
  mkdir -p "$work/honest$i/games"
  cp -r "$work/G" "$work/honest$i/games/"
  start_honest honest$i
done
start_hostile liar G 20240101 0 G/data/b.bin 1000 'G\data\b.bin' 1000 G/data/b.bin 1000
start_hostile big1 M 20240101 "$big" M/tie 1
start_hostile big2 M 20240101 "$big" M/tie 2
start_hostile big3 M 20240101 "$big"

mkfifo "$work/commands"
"$peerd" --game-dir "$work/down/games" --state-dir "$work/down/state" --catalog G,M --identity "$work/identity" \
    --listen 127.0.0.1:0 --no-mdns "${connect[@]}" --commands --log debug,vessiq_mdns::daemon=off \
    < "$work/commands" > "$log" 2>&1 &
pids+=($!)
exec 3>"$work/commands"

wait_for "$log" "Event ListGames.* G/3" 60 || fail "the downloader did not see G on three peers"
echo "GetGame G" >&3
wait_for "$log" "Event GotGameFiles G" 60 || fail "no file list for G"
echo "DownloadGameFiles G" >&3
wait_for "$log" "Event \(DownloadGameFilesFinished\|DownloadGameFilesFailed\) G" 120 || fail "the download of G did not end"
grep -q "Event DownloadGameFilesFinished G" "$log" || fail "the download of G failed"
size=$(stat -c %s "$work/down/games/G/data/b.bin")
[ "$size" = 3145728 ] || fail "G/data/b.bin has $size bytes, the honest peers list 3145728"
cmp -s "$work/down/games/G/data/b.bin" "$work/G/data/b.bin" || fail "G/data/b.bin differs from the honest copy"
echo "G/data/b.bin downloaded with the honest peers' $size bytes"

wait_for "$log" "Event ListGames.* M/3" 60 || fail "the downloader did not see M on three peers"
echo "GetGame M" >&3
wait_for "$log" "Event GotGameFiles M $((big + 1)) files" 120 || fail "no file list for M"
before=$(wc -l < "$log")
printf 'DownloadGameFiles M\nGetPeerCount\n' >&3
wait_for "$log" "File size majority validation failed for M: File size ambiguity for 'M/tie'" 120 ||
  fail "the size check of M did not end with the tie"
tail -n +$((before + 1)) "$log" | grep -E "GetPeerCount command received|File size majority validation failed for M" \
  > "$work/order.txt"
head -n1 "$work/order.txt" | grep -q "GetPeerCount command received" ||
  fail "GetPeerCount was answered only after the size check of $((3 * big)) entries: $(cat "$work/order.txt")"
echo "GetPeerCount answered while $((3 * big)) entries were checked"
echo "peerd majority test passed"
