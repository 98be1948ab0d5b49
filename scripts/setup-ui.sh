#!/usr/bin/env bash
# Installs what the desktop shell and its page need: GTK 3 + WebKitGTK 4.1 and Brotli headers, the GUI test stack
# (Xvfb, xauth, WebKitWebDriver, a font), Chromium for the page's tests, a generated en_US.UTF-8 locale so the page
# sees a real language, and the page's npm modules (`npm ci` in ui/). Idempotent: apt runs only for missing packages, `npm ci` only when
# package-lock.json changed. Keeps the machine's own Node.js and npm (Debian's nodejs is too old for Vite).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  webkit2gtk-driver xvfb xauth locales fonts-dejavu-core chromium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! locale -a 2>/dev/null | grep -qix 'en_US\.utf8'; then
  $sudo localedef -i en_US -c -f UTF-8 -A /usr/share/locale/locale.alias en_US.UTF-8
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "setup-ui: npm is missing; the page needs Node.js 20 (>= 20.19) with its npm" >&2
  exit 1
fi
lock_sum=$(sha256sum ui/package-lock.json | cut -d' ' -f1)
if [ ! -f ui/node_modules/.vessiq-lock ] || [ "$(cat ui/node_modules/.vessiq-lock)" != "$lock_sum" ]; then
  (cd ui && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > ui/node_modules/.vessiq-lock
fi
