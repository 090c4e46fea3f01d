#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and system
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, the agent's
# system tests under ThreadSanitizer, a build of everything in the optimised
# build types firmware uses, then each fuzz target for a short while.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh test

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

scripts/build.sh build-test -DROUTER_SANITIZE=ON
(cd build-test && ctest -j"$(nproc)" --output-on-failure --timeout 600)

# The agent's system tests again under ThreadSanitizer: only what they need.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROUTER_TSAN=ON >/dev/null
cmake --build build-tsan -j"$(nproc)" --target quillon quillon-notify board cdbtool cfgdb_put \
  board_ok board_nosym board_fail
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1} \
  ctest --test-dir build-tsan -j"$(nproc)" --output-on-failure --timeout 600 \
  -R '^(system\.quillon_(session|connreq|models)|quillon_startup_system)$'

# Release (with the tests and benchmarks) and MinSizeRel (the programs) build
# too: GCC warns differently when it optimises. A build only.
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DROUTER_BENCH=ON >/dev/null
scripts/build.sh build-minsize -DCMAKE_BUILD_TYPE=MinSizeRel -DROUTER_TESTS=OFF >/dev/null

CC=clang CXX=clang++ scripts/build.sh build-fuzz -DROUTER_FUZZ=ON -DROUTER_TESTS=OFF \
  -DROUTER_FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
(cd build-fuzz && ctest -j"$(nproc)" --output-on-failure -L fuzz)
