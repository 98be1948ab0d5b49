#!/usr/bin/env bash
# Label `hostile`: vessiq-peerd --commands downloads game G from serving peers that lie or stall (127.0.0.1, no
# namespaces).
#   - a peer that lists a file of 2^63 bytes: the download fails at once, naming the file, leaves nothing in G's
#     folder, and vessiq-peerd goes on answering commands (its peak memory is printed);
#   - a peer that sends half of every chunk and then nothing, or every chunk 10 bytes a second, while it answers
#     pings, beside an honest vessiq-peerd: each of its chunks fails as stalled after --chunk-stall or is taken
#     by the honest peer once that one has delivered its own, and the download finishes with every file equal
#     to the source;
#   - a download killed in mid-chunk: the restarted vessiq-peerd discards what it wrote;
#   - a peer that sends every chunk 10 KB a second (never stalled) beside an honest vessiq-peerd: the honest
#     peer takes its chunks too, its streams are stopped, and the download finishes long before the slow peer
#     could have sent them;
#   - the only peer of a download that is stopped in mid-chunk and comes back at another port: the retries go
#     to its new address, and the download finishes.
#   tests/peer/peerd_hostile_download_test.sh <vessiq-peerd program> <hostile_peer program>
set -euo pipefail
peerd=$1
hostile=$2
source "$(dirname "$0")/../support/programs.sh"

mkdir -p "$work/source/G"
echo 20240101 > "$work/source/G/version.ini"
head -c 1048576 /dev/urandom > "$work/source/G/a.bin"
head -c 1048576 /dev/urandom > "$work/source/G/b.bin"

# Starts the hostile peer in mode $1 serving the source's G; sets hostile_pid and hostile_addr.
start_hostile() {
  "$hostile" "$work/identity" "$1" "$work/source" G > "$work/$1-hostile.log" 2>&1 &
  hostile_pid=$!
  pids+=("$hostile_pid")
  wait_for "$work/$1-hostile.log" '^LISTENING ' 20 || fail "the $1 peer did not start"
  hostile_addr=$(sed -n 's/^LISTENING //p' "$work/$1-hostile.log")
}

# Starts the downloading vessiq-peerd as $1 with the further arguments; its commands go to descriptor 3.
start_downloader() {
  local name=$1
  shift
  mkdir -p "$work/$name/games"
  mkfifo "$work/$name.commands"
  "$peerd" --game-dir "$work/$name/games" --state-dir "$work/$name/state" --identity "$work/identity" \
      --no-mdns --listen 127.0.0.1:0 --catalog G --commands --log debug "$@" < "$work/$name.commands" > "$work/$name.log" 2>&1 &
  peerd_pid=$!
  pids+=("$peerd_pid")
  exec 3>"$work/$name.commands"
}

# Asks downloader $1, which knows $2 peers with G, for G's file list and then for G.
download_g() {
  wait_for "$work/$1.log" "Event ListGames.* G/$2" 30 || fail "$1 did not see G on $2 peers"
  echo "GetGame G" >&3
  wait_for "$work/$1.log" 'Event GotGameFiles G' 30 || fail "$1 got no file list of G"
  echo "DownloadGameFiles G" >&3
}

stop() {
  exec 3>&-
  kill -TERM "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}

# A file of 2^63 bytes.
start_hostile huge
start_downloader huge --connect "$hostile_addr"
download_g huge 1
wait_for "$work/huge.log" 'Event DownloadGameFiles\(Failed\|Finished\) G' 30 ||
  fail "the download with a file of 2^63 bytes did not end"
grep -q 'Event DownloadGameFilesFailed G' "$work/huge.log" || fail "the download with a huge file did not fail"
grep -q 'Download failed for G: .*G/huge.bin (size: 9223372036854775808)' "$work/huge.log" ||
  fail "the failure does not name the huge file"
[ ! -e "$work/huge/games/G" ] || fail "the failed download left $(ls -A "$work/huge/games/G" | tr '\n' ' ')"
echo "GetPeerCount" >&3
wait_for "$work/huge.log" 'Event PeerCountUpdated 1' 10 || fail "vessiq-peerd stopped answering commands"
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$peerd_pid/status")
echo "vessiq-peerd peak memory with a file of 2^63 bytes: $((peak / 1024)) MiB"
stop "$peerd_pid" "$hostile_pid"

# Starts a serving vessiq-peerd named $1 with a copy of G and the further arguments; sets serving_pid and
# serving_addr.
start_serving() {
  local name=$1
  shift
  mkdir -p "$work/$name/games"
  cp -r "$work/source/G" "$work/$name/games/"
  "$peerd" --game-dir "$work/$name/games" --state-dir "$work/$name/state" --identity "$work/identity" \
      --no-mdns --catalog G --listen 127.0.0.1:0 --log debug "$@" > "$work/$name.log" 2>&1 &
  serving_pid=$!
  pids+=("$serving_pid")
  wait_for "$work/$name.log" 'Peer server listening on ' 20 || fail "$name did not start"
  serving_addr=$(sed -n 's/.*Peer server listening on \([0-9.:]*\).*/\1/p' "$work/$name.log" | head -1)
  [ -n "$serving_addr" ] || fail "$name did not say its address"
}

# Waits until downloader $1 has finished G and checks every file against the source.
expect_finished() {
  wait_for "$work/$1.log" 'Event DownloadGameFiles\(Failed\|Finished\) G' 60 || fail "the $1 download did not end"
  grep -q 'Event DownloadGameFilesFinished G' "$work/$1.log" || fail "the $1 download failed"
  local f
  for f in "$work"/source/G/*; do
    cmp -s "$f" "$work/$1/games/G/${f##*/}" || fail "G/${f##*/} differs from the source ($1)"
  done
}

# Whether each chunk asked of the $1 peer arrived from it whole, failed as stalled ($2 is how that reads), or
# was taken by the honest one at $3 too (every file of G is one chunk).
each_chunk_stalled_or_taken() {
  local chunk path offset
  while read -r chunk path offset; do
    grep -q "Event DownloadGameFileChunkFinished G $path $hostile_addr\$" "$work/$1.log" && continue
    grep -q "Stalled chunk download: $2.* for file $path at offset $offset" "$work/$1.log" && continue
    grep -q "Chunk $path (offset $offset) is far behind on $hostile_addr; also downloading it from $3" \
      "$work/$1.log" || return 1
  done < <(grep '^CHUNK ' "$work/$1-hostile.log")
}

# Downloads G from a hostile peer in mode $1 (stall or drip) beside an honest one; $2 is how the stalled chunks'
# failure reads.
download_beside_honest() {
  local mode=$1
  start_hostile "$mode"
  start_serving "honest-$mode"
  start_downloader "$mode" --connect "$hostile_addr" --connect "$serving_addr" --chunk-stall 2000
  download_g "$mode" 2
  expect_finished "$mode"
  grep -q '^CHUNK ' "$work/$mode-hostile.log" || fail "no chunk was asked of the $mode peer"
  each_chunk_stalled_or_taken "$mode" "$2" "$serving_addr" ||
    fail "a chunk of the $mode peer neither stalled nor was taken by the honest peer"
  stop "$peerd_pid" "$serving_pid" "$hostile_pid"
}

download_beside_honest stall '.*2000 ms.* after 524288 of 1048576 bytes'
download_beside_honest drip '[0-9]* bytes in 2000 ms, fewer than 65536'

# A download killed (SIGKILL) once the first MiB of G/c.bin is on disk, from a peer that sends half of each
# chunk and then stalls (the download would end only after every try of each chunk failed): the next start
# discards what it wrote, another game's folder without a download under way stays as it is, and removing G's
# downloaded files succeeds.
head -c $((4 << 20)) /dev/urandom > "$work/source/G/c.bin"
start_hostile stall
start_downloader crash --connect "$hostile_addr" --chunk-stall 20000
mkdir -p "$work/crash/games/H"
echo "copied by hand" > "$work/crash/games/H/copied.bin"
download_g crash 1
deadline=$((SECONDS + 60))
until cmp -s -n 1048576 "$work/source/G/c.bin" "$work/crash/games/G/c.bin"; do
  ((SECONDS < deadline)) || fail "the first MiB of G/c.bin did not arrive"
  sleep 0.05
done
kill -KILL "$peerd_pid"
wait "$peerd_pid" 2>/dev/null || true
exec 3>&-
[ -e "$work/crash/games/G/c.bin" ] && [ ! -e "$work/crash/games/G/version.ini" ] ||
  fail "the killed download left $(ls -A "$work/crash/games/G" | tr '\n' ' ')"
rm -f "$work/crash.commands"
mv "$work/crash.log" "$work/crash-killed.log"
start_downloader crash
wait_for "$work/crash.log" 'Peer server listening on ' 20 || fail "the restarted peer did not start"
[ ! -e "$work/crash/games/G" ] || fail "the restart left $(ls -A "$work/crash/games/G" | tr '\n' ' ')"
[ "$(cat "$work/crash/games/H/copied.bin")" = "copied by hand" ] || fail "the restart changed H"
echo "RemoveDownloadedGame G" >&3
wait_for "$work/crash.log" 'Event RemoveDownloadedGame\(Finished\|Failed\) G' 30 || fail "the removal did not end"
grep -q 'Event RemoveDownloadedGameFinished G' "$work/crash.log" || fail "the removal of G failed"
stop "$peerd_pid" "$hostile_pid"

# A peer that sends 10 KB a second never stalls (20 s windows); alone it would need 100 s for a file of G.
start_hostile slow
start_serving honest-slow
start_downloader slow --connect "$hostile_addr" --connect "$serving_addr"
download_g slow 2
expect_finished slow
grep -q '^CHUNK ' "$work/slow-hostile.log" || fail "no chunk was asked of the slow peer"
each_chunk_stalled_or_taken slow 'none' "$serving_addr" || fail "a chunk of the slow peer was not taken by the honest peer"
wait_for "$work/slow-hostile.log" '^STOPPED ' 20 || fail "the slow peer's streams were not stopped"
! grep -q 'Failed to download chunk\|Retrying' "$work/slow.log" || fail "a chunk taken from the slow peer counted as failed"
stop "$peerd_pid" "$serving_pid" "$hostile_pid"

# The only peer sends half of each chunk, then another process comes up as the same peer (its peer id) at
# another port and says so to the downloader, and the first one dies: the chunks fail on the dead address, and
# their retries go to the new one.
start_hostile stall
start_downloader moved --connect "$hostile_addr" --chunk-stall 60000
downloader_addr=$(wait_for "$work/moved.log" 'Peer server listening on ' 20 &&
  sed -n 's/.*Peer server listening on \([0-9.:]*\).*/\1/p' "$work/moved.log" | head -1)
[ -n "$downloader_addr" ] || fail "the downloader did not say its address"
download_g moved 1
wait_for "$work/stall-hostile.log" '^CHUNK ' 30 || fail "no chunk was asked of the peer that moves"
mkdir -p "$work/moved-peer/state"
echo hostile-stall > "$work/moved-peer/state/peer_id"
start_serving moved-peer --connect "$downloader_addr"
wait_for "$work/moved-peer.log" "Added peer: $downloader_addr" 30 || fail "the moved peer did not reach the downloader"
kill -KILL "$hostile_pid"
expect_finished moved
grep -q "Downloading chunk .* from $serving_addr" "$work/moved.log" || fail "no chunk was retried at the new address"
stop "$peerd_pid" "$serving_pid"
echo "peerd hostile download test passed"
