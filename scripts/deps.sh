#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need.
set -euo pipefail

packages=(
  build-essential cmake g++ make pkg-config
  liblmdb-dev lmdb-utils libmxml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 libxml2-utils
  lighttpd apache2 wget curl ppp qemu-system-x86 busybox-static libssl-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
