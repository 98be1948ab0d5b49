#!/usr/bin/env bash
# runtime_face_test.sh CXX REPO: outside the peer runtime, a unit that includes one of the runtime's own headers
# does not compile (peer/internal.hpp), and the desktop backend, vessiq-fetch and vessiq-peerd reach the
# transport only through the runtime's face as well.
set -u
cxx=$1 repo=$2
for header in peer/context.hpp peer/library/scan.hpp peer/download/orchestrator.hpp; do
  out=$(echo "#include \"$header\"" | "$cxx" -std=c++20 -fsyntax-only -Wfatal-errors -I "$repo/src" -x c++ - 2>&1)
  if ! grep -q "a header of the peer runtime's own" <<<"$out"; then
    echo "a unit outside the runtime compiled with $header, or failed for another reason:"
    echo "$out" | head -20
    exit 1
  fi
done
found=$(grep -rnE '#include "(peer|quic)/' "$repo/src/desktop" "$repo/tools/vessiq-fetch" "$repo/tools/vessiq-peerd" | grep -v '"peer/face/peer.hpp"')
if [ -n "$found" ]; then
  echo "includes past the runtime's face (peer/face/peer.hpp):"
  echo "$found"
  exit 1
fi
echo "the runtime's own headers do not compile outside it; the programs include its face alone"
