#!/usr/bin/env bash
# Sets up the machine, builds every preset and runs every test. The release run comes last, so the output ends
# with its CTest summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

# AddressSanitizer + UndefinedBehaviorSanitizer over every test.
build debug
ctest --preset debug -j "$jobs"

# ThreadSanitizer over every test.
build tsan
ctest --preset tsan -j "$jobs"

# The message decoders under libFuzzer (clang-14), 30 s each.
bash scripts/fuzz.sh 30

build release
ctest --preset release -j "$jobs"
