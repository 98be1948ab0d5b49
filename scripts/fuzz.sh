#!/usr/bin/env bash
# Builds the libFuzzer targets of the message decoders and the RAR header walk with clang-14 (ASan + UBSan) and
# runs each for a bounded time over its seed corpus in tests/fuzz/corpus, all at once.
# Usage: scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
out=build/fuzz
mkdir -p "$out"
rm -f "$out"/*_fuzz

sources=(src/json/*.cpp src/db/*.cpp src/proto/*.cpp src/util/error.cpp src/util/utf8.cpp src/log/log.cpp src/log/capture.cpp
         src/platform/fs_posix.cpp src/platform/descent_posix.cpp src/platform/win_path.cpp tools/unrar/archive_index.cpp tools/unrar/exit_code.cpp)
flags=(-std=c++20 -O1 -gline-tables-only -fsanitize=address,undefined -fno-sanitize-recover=all -Isrc -Itools/unrar)
targets=(request response json rar_index)

# The shared sources once, in parallel; each target then links its own entry point.
mkdir -p "$out/obj"
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  'clang++-14 "$@" -fsanitize=fuzzer-no-link -c "{}" -o "'"$out"'/obj/$(echo "{}" | tr / _).o"' _ "${flags[@]}"
for target in "${targets[@]}"; do
  clang++-14 "${flags[@]}" -fsanitize=fuzzer "tests/fuzz/${target}_fuzz.cpp" "$out"/obj/*.o -lfmt -ldeflate \
    -o "$out/${target}_fuzz" &
done
wait
for target in "${targets[@]}"; do [ -x "$out/${target}_fuzz" ] || { echo "$target did not build"; exit 1; }; done

# RAR archives are binary: their seeds are written by mkrar.py instead of kept in the tree.
seeds=$out/seeds/rar_index
rm -rf "$seeds" && mkdir -p "$seeds"
mkrar() { python3 tests/tools/mkrar.py "$@" >/dev/null; }
mkrar "$seeds/plain5.rar" d:dir f:dir/a.txt=hello f:b.txt= l:link=dir h:hard=b.txt
mkrar -4 "$seeds/plain4.rar" d:dir "f:dir/ü.txt=hello" f:b.txt=x l:link=dir
mkrar --encrypt "$seeds/encrypted5.rar" f:a.txt=x
mkrar -4 --encrypt-headers "$seeds/encrypted4.rar" f:a.txt=x
mkrar --volume-size 600 "$seeds/set.rar" f:a.txt="$(head -c 1500 /dev/zero | tr '\0' a)"

# All targets at once: each has its time, and a machine with fewer processors only gives each fewer runs.
pids=()
for target in "${targets[@]}"; do
  # New inputs go to a scratch folder, so the seed corpus in the tree stays as committed.
  work="$out/corpus_$target"
  mkdir -p "$work"
  seed=tests/fuzz/corpus/$target
  [ -d "$seed" ] || seed=$out/seeds/$target
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 "$work" "$seed" 2>"$out/${target}.log" &
  pids+=($!)
done
echo "fuzzing ${targets[*]} for ${seconds}s each"
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$target: $(tail -1 "$out/${target}.log")"
  else
    echo "$target failed:"
    tail -50 "$out/${target}.log"
    failed=1
  fi
done
exit "$failed"
