#!/usr/bin/env bash
# Sets up the machine, builds the three presets and runs their tests: every test but those that run the shipped
# programs (lan, gui) under AddressSanitizer and UndefinedBehaviorSanitizer (debug), the subsystems that run threads
# under ThreadSanitizer (tsan), the decoders under libFuzzer, and the tests that run the shipped programs on the
# optimised build (release). The release run comes last, so the output ends with its CTest summary.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints how long a step took, for the record of where the time goes.
timed() {
  local start=$SECONDS
  "$@"
  echo "== test.sh: '$*' took $((SECONDS - start)) s"
}

timed bash scripts/setup.sh

jobs=$(nproc)
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

timed build debug
timed ctest --preset debug -j "$jobs"

timed build tsan
timed ctest --preset tsan -j "$jobs"

# The message decoders under libFuzzer (clang-14), 30 s each, side by side.
timed bash scripts/fuzz.sh 30

timed build release
ctest --preset release -j "$jobs"
