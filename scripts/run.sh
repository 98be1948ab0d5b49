#!/usr/bin/env bash
# Sets up the machine, builds the release preset and starts the launcher on the demo profile.
#
#   scripts/run.sh [--headless] [VESSIQ-ARGUMENTS...]
#
# The launcher's data folder is build/release/demo/profile/data (the user's own profile is untouched); its
# "launcher-settings.json" names a game folder that the build made, so the demo catalogue shows at once. As root,
# two headless demo peers (vessiq-peerd) serve every demo game, and they and the launcher run in network
# namespaces on one bridge, so mDNS and QUIC stay there; the window reaches the display through its socket
# file. Without root the launcher runs without demo peers. When the launcher exits, the peers stop and the
# namespaces and their files go. --headless runs it under Xvfb, saves a screenshot once the catalogue (and
# with root both peers) shows, prints where it went and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
headless=0
if [ "${1:-}" = "--headless" ]; then
  headless=1
  shift
fi
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
app=$top/build/release/src/app
demo=$top/build/release/demo
# The peers' shared TLS identity beside the program; kept when it exists (see the README).
bash scripts/make-identity.sh >/dev/null

run=$(mktemp -d)
peers=()
stop_demo() {
  local pid
  for pid in "${peers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${peers[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$(type -t netns_cleanup)" = function ]; then netns_cleanup; fi
  rm -rf "$run"
}
trap stop_demo EXIT
trap 'exit 130' INT TERM HUP

launch=()
if [ "$(id -u)" -eq 0 ]; then
  prefix="vr$$"
  # shellcheck source=netns-lib.sh
  source scripts/netns-lib.sh
  netns_bridge "$prefix"
  for i in 1 2 3; do netns_member "$prefix" "$i"; done
  catalog=$(sqlite3 -readonly "$app/game.db" "SELECT group_concat(game_id) FROM games")
  for i in 2 3; do
    mkdir -p "$run/peer$i/state"
    cp -r "$demo/games" "$run/peer$i/games"
    ip netns exec "$prefix-$i" build/release/tools/vessiq-peerd/vessiq-peerd --game-dir "$run/peer$i/games" \
      --state-dir "$run/peer$i/state" --catalog "$catalog" --identity "$app/identity" >"$run/peer$i.log" 2>&1 &
    peers+=($!)
  done
  launch=(ip netns exec "$prefix-1")
  echo "run.sh: two demo peers serve the demo games on a bridge of network namespaces"
else
  echo "run.sh: not root, so the launcher runs without demo peers (they need network namespaces)"
fi

export XDG_DATA_HOME=$demo/profile/data VESSIQ_DEMO_LOG=$demo/profile/demo-runs.log
if [ $headless -eq 1 ]; then
  shot=$demo/screenshot.png
  xvfb-run -a -s "-screen 0 1920x1280x24 -nolisten tcp" "${launch[@]}" \
    python3 scripts/demo-screenshot.py "$app/vessiq" "$shot" "${#peers[@]}"
  echo "run.sh: the screenshot of the window is $shot"
else
  "${launch[@]}" "$app/vessiq" "$@"
fi
