#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent; runs as root on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git clang-format lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libfmt-dev libexpected-dev libmimalloc-dev
  clang-14 libfuzzer-14-dev nlohmann-json3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev gnutls-bin ngtcp2-server ngtcp2-client
  e2fsprogs iproute2 procps
  iperf3 nftables
  libavahi-core-dev python3-zeroconf
  libsqlite3-dev sqlite3 libarchive-dev libdeflate-dev imagemagick python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The window's libraries, the GUI test stack and the page's npm modules.
bash "$(dirname "$0")/setup-ui.sh"
