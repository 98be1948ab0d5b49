#!/usr/bin/env bash
# Sets up the machine, builds the release preset and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
# The peers' shared TLS identity beside the program; kept when it exists (see the README).
bash scripts/make-identity.sh >/dev/null
exec ./build/release/src/app/vessiq "$@"
