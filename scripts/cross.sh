#!/usr/bin/env bash
# Cross-builds every program and library for one router target and stages
# them as a firmware build takes them:
#   cross.sh TARGET                  build (MinSizeRel) and stage into stage/TARGET/
#   cross.sh TARGET test [ARGS...]   that, with the tests, then run them under qemu-user
#                                    through CTest: ARGS go to ctest (default: the unit tests)
# TARGET: mips-linux-gnu (big-endian MIPS32), arm-linux-gnueabihf (32-bit ARM, hard float) or
# aarch64-linux-gnu. Installs the missing Debian packages (as root or through sudo), builds the
# target's libraries Debian lacks (scripts/cross_deps.sh, cached), builds in build-TARGET/ and
# installs with DESTDIR into stage/TARGET/ (stripped).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

target=${1:-}
mode=${2:-stage}
[ $# -gt 2 ] && shift 2 || set --
case $target in
  mips-linux-gnu) arch="" ; qemu=qemu-mips ;;
  arm-linux-gnueabihf) arch=armhf ; qemu=qemu-arm ;;
  aarch64-linux-gnu) arch=arm64 ; qemu=qemu-aarch64 ;;
  *) echo "usage: $0 mips-linux-gnu|arm-linux-gnueabihf|aarch64-linux-gnu [test [CTEST ARGS...]]" >&2
     exit 2 ;;
esac
case $mode in
  stage) tests=OFF ;;
  test) tests=ON ;;
  *) echo "unknown mode $mode (stage or test)" >&2; exit 2 ;;
esac
jobs=${CROSS_JOBS:-$(nproc)}

# Debian packages: the cross compiler, qemu-user, what builds the libraries
# Debian lacks for the target, and where Debian has the architecture its
# libraries (OpenSSL for the digest tests).
packages=(cmake make python3 curl dpkg-dev googletest "g++-$target" qemu-user)
[ -n "$arch" ] && packages+=("liblmdb-dev:$arch" "libmxml-dev:$arch" "libmbedtls-dev:$arch" "zlib1g-dev:$arch")
[ -n "$arch" ] && [ "$tests" = ON ] && packages+=("libssl-dev:$arch")
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
present=$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}:${Architecture}\n' 2>/dev/null |
  awk -F'|' '$1 ~ /^ii/ { print $2; sub(/:.*/, "", $2); print $2 }')
missing=()
for p in "${packages[@]}"; do
  grep -qxF -- "$p" <<<"$present" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ -n "$arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
  fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

CROSS_JOBS=$jobs scripts/cross_deps.sh "$target"
prefix=${ROUTER_CROSS_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quillon-cross/$target}

build=build-$target
stage=$top/stage/$target
# A tree configured with another prefix keeps the libraries it found there:
# it starts afresh when one of them is gone or the prefix changed.
if [ -f "$build/CMakeCache.txt" ]; then
  fresh=0
  grep -qxF "ROUTER_CROSS_PREFIX:PATH=$prefix" "$build/CMakeCache.txt" || fresh=1
  for var in LMDB_LIBRARY LMDB_INCLUDE_DIR MXML_LIBRARY MXML_INCLUDE_DIR MBEDTLS_INCLUDE_DIR MBEDTLS_LIB \
      MBEDX509_LIB MBEDCRYPTO_LIB ZLIB_LIBRARY_RELEASE ZLIB_INCLUDE_DIR; do
    path=$(sed -n "s/^$var:[A-Z]*=//p" "$build/CMakeCache.txt")
    [ -z "$path" ] || [ -e "$path" ] || fresh=1
  done
  [ $fresh -eq 0 ] || rm -f "$build/CMakeCache.txt"
fi
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$target.cmake" \
  -DROUTER_CROSS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX=/ \
  -DROUTER_TESTS=$tests >/dev/null
cmake --build "$build" -j"$jobs"
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --strip >/dev/null
# The outside libraries the programs load: LMDB, Mini-XML, mbedTLS and zlib, the
# target's builds (the C and C++ run-time libraries come with the firmware's
# toolchain).
for lib in liblmdb.so.0 libmxml.so.1 libmbedcrypto.so.7 libmbedx509.so.1 libmbedtls.so.14 libz.so.1; do
  found=""
  for dir in "$prefix/lib" "/usr/lib/$target"; do
    [ -e "$dir/$lib" ] && { found=$dir/$lib; break; }
  done
  [ -n "$found" ] || { echo "$lib for $target not found" >&2; exit 1; }
  cp -L "$found" "$stage/lib/$lib"
  "$target-strip" --strip-unneeded "$stage/lib/$lib"
done
echo "staged into stage/$target/ (run: $qemu -L /usr/$target -E LD_LIBRARY_PATH=$stage/lib $stage/bin/PROGRAM)"

if [ "$tests" = ON ]; then
  [ $# -gt 0 ] || set -- -LE 'fuzz|vm|cross' -E '^(system\.|layers\.|quillon_startup_system$|http_digest_peers$)'
  ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 900 "$@"
fi
