#!/usr/bin/env bash
# runtime_face_test.sh REPO: the desktop backend, vessiq-fetch and vessiq-peerd reach the peer runtime and the
# transport through the runtime's face (peer/face/peer.hpp) alone.
set -u
repo=$1
found=$(grep -rnE '#include "(peer|quic)/' "$repo/src/desktop" "$repo/tools/vessiq-fetch" "$repo/tools/vessiq-peerd" | grep -v '"peer/face/peer.hpp"')
if [ -n "$found" ]; then
  echo "includes past the runtime's face (peer/face/peer.hpp):"
  echo "$found"
  exit 1
fi
echo "every runtime include goes through peer/face/peer.hpp"
