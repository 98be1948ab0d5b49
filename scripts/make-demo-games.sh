#!/usr/bin/env bash
# Makes demo game folders for the ids of the demo catalogue (src/app/resources/game.sql), as a peer would serve
# them: DIR/ID/version.ini with the catalogue's version, the game's RAR archives "*.ovk" and its scripts.
#   scripts/make-demo-games.sh DIR [ID...]      (no ids: every catalogue game)
#
# The archives hold the installed copy: "account_name.txt" and "language.txt" (which the installer fills), a
# data file and a folder with a UTF-8 name. They come in every form the installer meets: one RAR 5 archive,
# one RAR 4 archive, two archives (RAR 4 and RAR 5), and a RAR 5 volume set ("ID.part1.ovk", ...).
# "game_setup.cmd", "game_start.cmd" and, for the game with a dedicated server, "server_start.cmd" sit in the
# game folder beside the archives, where the launcher looks for them. They are run with /bin/sh as
#   sh SCRIPT local ID LANGUAGE PLAYER      (from the game folder)
# and each appends one line to the file named by VESSIQ_DEMO_LOG, or to "demo-runs.log" beside itself:
#   SCRIPT id=ID language=LANGUAGE player=PLAYER account=<local/account_name.txt> game-language=<local/language.txt>
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [ID...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
catalogue=$root/src/app/resources/game.sql
mkrar=$root/tests/tools/mkrar.py
out=$1
shift

# The game that brings a dedicated server.
server_games=" orbit-raiders "

versions=$(sqlite3 -batch -noheader -separator ' ' :memory: ".read $catalogue" \
  "SELECT game_id, game_version FROM games ORDER BY game_id")
[ $# -gt 0 ] || set -- $(cut -d' ' -f1 <<<"$versions")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

write_script() {  # PATH
  cat >"$1" <<'SCRIPT'
#!/bin/sh
# Demo game script: records that it ran, with its arguments and the installed copy's settings files.
log=${VESSIQ_DEMO_LOG:-"$(cd "$(dirname "$0")" && pwd)/demo-runs.log"}
account=$(cat "$1/account_name.txt" 2>/dev/null)
language=$(cat "$1/language.txt" 2>/dev/null)
printf '%s id=%s language=%s player=%s account=%s game-language=%s\n' "$(basename "$0" .cmd)" "$2" "$3" "$4" \
  "$account" "$language" >>"$log"
SCRIPT
}

for id in "$@"; do
  version=$(awk -v id="$id" '$1 == id { print $2 }' <<<"$versions")
  if [ -z "$version" ]; then
    echo "make-demo-games: $id is not in the demo catalogue" >&2
    exit 1
  fi
  game=$out/$id
  rm -rf "$game"
  mkdir -p "$game"
  printf '%s\n' "$version" >"$game/version.ini"

  # The installed copy's tree, in two parts so that a game can ship it as two archives.
  tree=$work/$id
  mkdir -p "$tree/main/data" "$tree/extra/Grafik für Äther"
  printf 'Commander' >"$tree/main/account_name.txt"
  printf 'english' >"$tree/main/language.txt"
  for i in $(seq 1 400); do printf '%s level data line %04d\n' "$id" "$i"; done >"$tree/main/data/$id.dat"
  printf 'Texturen für %s\n' "$id" >"$tree/extra/Grafik für Äther/textures.txt"

  case $id in
    orbit-raiders)  # a RAR 5 volume set
      python3 "$mkrar" --volume-size 4096 "$game/$id.ovk" --dir "$tree/main" >/dev/null
      python3 "$mkrar" "$game/$id-extra.ovk" --dir "$tree/extra" >/dev/null ;;
    pixel-kart | block-builders)  # two archives, RAR 4 and RAR 5; "ID-extra.ovk" sorts first
      python3 "$mkrar" "$game/$id.ovk" --dir "$tree/main" >/dev/null
      python3 "$mkrar" -4 "$game/$id-extra.ovk" --dir "$tree/extra" >/dev/null ;;
    tiny-tactics)  # one RAR 4 archive
      cp -r "$tree/extra/." "$tree/main/"
      python3 "$mkrar" -4 "$game/$id.ovk" --dir "$tree/main" >/dev/null ;;
    *)  # one RAR 5 archive
      cp -r "$tree/extra/." "$tree/main/"
      python3 "$mkrar" "$game/$id.ovk" --dir "$tree/main" >/dev/null ;;
  esac

  write_script "$game/game_setup.cmd"
  write_script "$game/game_start.cmd"
  if [[ $server_games == *" $id "* ]]; then
    write_script "$game/server_start.cmd"
  fi
  echo "$game"
done
