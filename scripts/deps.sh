#!/usr/bin/env bash
# Installs the Debian packages that are missing:
#   deps.sh demo   what the demo needs: the build of the programs and the test ACS
#   deps.sh test   that, plus what the tests run (the default)
set -euo pipefail

what=${1:-test}

# Building the programs (without the tests) and running the demo's test ACS.
demo=(
  build-essential cmake g++ make pkg-config
  liblmdb-dev libmxml-dev
  zlib1g-dev              # CRC-32 of the device library's image check
  libmbedtls-dev          # TLS of the CWMP agent (https ACS and file servers)
  python3
  libxml2-utils           # xmllint: the test ACS checks messages against the CWMP schema
)
# The tests: GoogleTest and Google Benchmark, OpenSSL for the digest tests,
# clang for the fuzz targets, and the real peers and tools the tests run.
test=(
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev lmdb-utils
  openssl                 # the test certificates of the https tests
  clang libclang-rt-14-dev
  iproute2 util-linux     # ip, unshare: tests in their own network namespace
  curl wget lighttpd lighttpd-mod-webdav apache2 ppp # file servers (uploads: WebDAV PUT), clients
  qemu-system-x86 busybox-static cpio # the hwqos virtual machine and its initramfs
  e2fsprogs               # the power-cut rig's state disk: mkfs.ext4, e2fsck
  nodejs npm python3-mockupdb python3-mongomock python3-pymongo # the GenieACS interoperability test
  stun-server coturn nftables conntrack # the STUN client: stund, turnserver, the NAT of its test
  python3-gammu           # the SMS codec's independent decoder
)

case $what in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${demo[@]}" "${test[@]}") ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac

# Installed packages and what they provide (another nodejs may bring its own npm).
present=$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' 2>/dev/null |
  awk -F'|' '$1 ~ /^ii/ { print $2; n = split($3, p, /, */); for (i = 1; i <= n; i++) { sub(/ .*/, "", p[i]); print p[i] } }')
missing=()
for p in "${packages[@]}"; do
  grep -qxF -- "$p" <<<"$present" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
