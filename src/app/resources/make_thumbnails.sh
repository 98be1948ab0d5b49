#!/usr/bin/env bash
# Draws one cover picture per catalogue game: "assets/{id}.jpg" in OUT_DIR, a colour gradient chosen by the id
# with the game's title on it. Run by the build after "game.db" is made.
#   make_thumbnails.sh SQLITE3 CONVERT GAME_DB OUT_DIR
set -euo pipefail
sqlite3=$1 convert=$2 db=$3 out=$4
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

rm -rf "$out/assets.tmp"
mkdir -p "$out/assets.tmp"
# One line per game: the id, a tab, the title (ids and titles hold no tabs or line breaks).
"$sqlite3" -readonly -batch -noheader -separator $'\t' "$db" "SELECT game_id, game_title FROM games" |
  while IFS=$'\t' read -r id title; do
    hue=$(($(printf '%s' "$id" | cksum | cut -d' ' -f1) % 360))
    "$convert" -size 480x640 "gradient:hsl($hue,65%,55%)-hsl($hue,70%,12%)" \
      \( -background none -font "$font" -pointsize 48 -fill white -size 420x -gravity center \
      caption:"$title" \) -gravity center -compose over -composite -quality 85 "$out/assets.tmp/$id.jpg"
  done
rm -rf "$out/assets"
mv "$out/assets.tmp" "$out/assets"
