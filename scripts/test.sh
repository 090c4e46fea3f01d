#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and system
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, the agent's
# system tests under ThreadSanitizer, a build of everything (programs, tests
# and benchmarks) in each other build type, then each fuzz target for a
# short while, and last the big-endian MIPS build with its unit tests and
# the system tests that run its programs under qemu-user. Each stage's time
# is printed at its end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

stage_start=$SECONDS
stage() {
    echo "== stage: $1 ($((SECONDS - stage_start)) s)"
    stage_start=$SECONDS
}

scripts/deps.sh test
stage "dependencies"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

scripts/build.sh build-test -DROUTER_SANITIZE=ON
stage "build, AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-test && ctest -j"$(nproc)" --output-on-failure --timeout 600 -LE powercut)
stage "tests, AddressSanitizer and UndefinedBehaviorSanitizer"

# The agent's multi-threaded system tests again under ThreadSanitizer: only
# what they need.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROUTER_TSAN=ON >/dev/null
cmake --build build-tsan -j"$(nproc)" --target quillon quillon-notify board cdbtool cfgdb_put \
  board_ok board_nosym board_fail
stage "build, ThreadSanitizer"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1} \
  ctest --test-dir build-tsan -j"$(nproc)" --output-on-failure --timeout 600 \
  -R '^(system\.quillon_(session|connreq|models|transfers|stun|tls)|quillon_startup_system)$'
stage "tests, ThreadSanitizer"

# The agent without TLS (https refused as before): the transport's unit
# tests and the session test.
# Only what those tests run is built.
cmake -S . -B build-notls -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROUTER_TLS=OFF -DROUTER_SANITIZE=ON >/dev/null
cmake --build build-notls -j"$(nproc)" --target quillon board cdbtool comm_tests tls_tests crypto_tests auth_tests \
  >/dev/null
stage "build, without TLS"
(cd build-notls && ctest -j"$(nproc)" --output-on-failure --timeout 600 \
  -R '^(Crypto|Auth|Comm|CommSession|Connect|AcsUrl|Tls|NetIo|layers)\.|^system\.quillon_session$')
stage "tests, without TLS"

# Every other build type builds too, tests and benchmarks included: GCC
# warns differently at each optimisation level, and -Werror is on in all of
# them. A build only. The MinSizeRel build is the firmware's, with the C++
# run-time linked into each program and library.
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DROUTER_BENCH=ON >/dev/null
stage "build, Release"
# The power-cut rig runs the Release programs: the guest is emulated, and
# what it measures is the disk, not the code's memory errors.
ctest --test-dir build-release --output-on-failure -L powercut
stage "power cuts, Release"
scripts/build.sh build-minsize -DCMAKE_BUILD_TYPE=MinSizeRel -DROUTER_STATIC_LIBSTDCXX=ON >/dev/null
stage "build, MinSizeRel with the C++ run-time linked in"
scripts/build.sh build-relwithdebinfo -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
stage "build, RelWithDebInfo"
scripts/build.sh build-debug -DCMAKE_BUILD_TYPE=Debug >/dev/null
stage "build, Debug"

CC=clang CXX=clang++ scripts/build.sh build-fuzz -DROUTER_FUZZ=ON -DROUTER_TESTS=OFF \
  -DROUTER_FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
stage "build, fuzz targets"
(cd build-fuzz && ctest -j"$(nproc)" --output-on-failure -L fuzz)
stage "fuzz targets"

# Big-endian 32-bit MIPS, the routers' most common core, under qemu-user:
# the cross build with its unit tests, then the system tests that run the
# target's programs (label cross). The target's libraries are built once
# into ~/.cache/quillon-cross.
scripts/cross.sh mips-linux-gnu test
stage "cross build and unit tests, big-endian MIPS"
ctest --test-dir build-mips-linux-gnu -j"$(nproc)" --output-on-failure --timeout 900 -L cross
stage "system tests, big-endian MIPS"
