#!/usr/bin/env bash
# Sets up the machine, builds two presets and runs their tests, each test once: the subsystems that run threads
# under ThreadSanitizer (tsan), every other test, the window and the end-to-end run included, under
# AddressSanitizer with UndefinedBehaviorSanitizer in the libraries (debug), and the decoders under libFuzzer. The
# optimised build (release) is the one the launcher runs from; its programs are the same code.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints how long a step took and the processor time it used, for the record of where the time goes.
timed() {
  local TIMEFORMAT="== test.sh: '$*' took %0R s (processor: %0U s user, %0S s system)"
  time "$@"
}

timed bash scripts/setup.sh

jobs=$(nproc)
# Tests spend much of their time waiting for peers, timers and child processes: on a small machine run more of
# them at once than there are processors.
test_jobs=$((jobs < 4 ? 4 : jobs))
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

timed build debug
timed ctest --preset debug -j "$test_jobs"

# The message decoders under libFuzzer (clang-14), 30 s each, side by side.
timed bash scripts/fuzz.sh 30

timed build tsan
timed ctest --preset tsan -j "$test_jobs"

# The transport once more in the optimised build the programs ship as, each test up to three times: a stall or
# a lost wake-up that only its timing shows passes the sanitizers' slower builds. Only its tests are built.
release_quic() {
  cmake --preset release >/dev/null
  cmake --build --preset release --target quic_tests -j "$jobs"
  ctest --preset release -L '^quic$' -j "$test_jobs" --repeat until-fail:3
}
timed release_quic
