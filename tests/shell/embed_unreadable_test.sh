#!/usr/bin/env bash
# embed_unreadable_test.sh VESSIQ_EMBED: a page file that cannot be read fails the embedding step with the
# file's name, and writes no table; the same page, readable, embeds.
set -u
embed=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dist/assets" "$work/out"
printf '<!doctype html><div id="root"></div>' > "$work/dist/index.html"
printf 'console.log(1)' > "$work/dist/assets/index-x.js"
chmod 000 "$work/dist/assets/index-x.js"
run=("$embed")
if [ "$(id -u)" -eq 0 ]; then
  # Root reads a file whatever its mode: the tool runs as nobody, for whom the mode counts.
  if ! command -v setpriv >/dev/null 2>&1; then
    echo "skipped: setpriv is missing"
    exit 77
  fi
  chmod 755 "$work" "$work/dist" "$work/dist/assets"
  chmod 777 "$work/out"
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "$embed")
fi

out=$("${run[@]}" "$work/dist" "$work/out/assets.cpp" vessiq::shell kEmbedded 2>&1)
rc=$?
expected="vessiq-embed: cannot read $work/dist/assets/index-x.js: Permission denied"
if [ "$rc" -ne 1 ] || [ "$out" != "$expected" ] || [ -e "$work/out/assets.cpp" ]; then
  echo "FAIL: an unreadable file gave exit $rc and: $out"
  exit 1
fi

chmod 644 "$work/dist/assets/index-x.js"
if ! out=$("${run[@]}" "$work/dist" "$work/out/assets.cpp" vessiq::shell kEmbedded 2>&1) ||
   ! grep -q '"/assets/index-x.js"' "$work/out/assets.cpp"; then
  echo "FAIL: the readable page did not embed: $out"
  exit 1
fi
echo "ok"
