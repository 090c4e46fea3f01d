#!/usr/bin/env bash
# Proves hwqos on a real kernel: builds hwqos.ko and a fake switch driver
# (vm/fakeswitch with tests/fake_switch.c) against Debian's linux-headers for the kernel of Debian's
# linux-image-amd64, boots that kernel in qemu (software emulation) with a
# busybox initramfs, writes the commands of vm/commands.txt to
# /proc/driver/sample, and compares the logged register accesses and read-back
# texts with hwqos_replay's for the same commands. Then checks the write
# handler's limits, the file mode and concurrent writers.
#
#   run_vm_test.sh [--replay HWQOS_REPLAY] [--cache DIR] [--work DIR]
#
# Installs qemu-system-x86 when missing (needs root or sudo; exits 77, "skipped",
# without) and downloads the kernel, header and busybox packages (about 85 MB)
# into the cache on first run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
replay=""
cache=${HWQOS_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hwqos-vm}
work=""
while [ $# -gt 0 ]; do
  case $1 in
    --replay) replay=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--replay HWQOS_REPLAY] [--cache DIR] [--work DIR]" >&2; exit 2 ;;
  esac
done
mkdir -p "$cache" && cache=$(realpath "$cache")
[ -z "$replay" ] || replay=$(realpath "$replay")
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
rm -rf "$work" && mkdir -p "$work" && work=$(realpath "$work")
log() { echo "hwqos-vm: $*"; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo="sudo -n"
  elif ! command -v qemu-system-x86_64 >/dev/null; then
    log "skipped: qemu-system-x86_64 is missing and cannot be installed without root"
    exit 77
  fi
fi
# Other tests may be installing packages at the same time: wait for the lock.
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@"; }
apt_install() {
  apt_get install -y -qq --no-install-recommends "$@" >/dev/null ||
    { apt_get update -qq && apt_get install -y -qq --no-install-recommends "$@" >/dev/null; }
}

# ---- packages --------------------------------------------------------------
command -v qemu-system-x86_64 >/dev/null || { log "installing qemu-system-x86"; apt_install qemu-system-x86; }

image_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
if [ -z "$image_pkg" ]; then
  apt_get update -qq
  image_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/{print $2; exit}')
fi
kver=${image_pkg#linux-image-}
version=$(apt-cache show --no-all-versions "$image_pkg" | awk '/^Version:/{print $2; exit}')
headers_pkg=linux-headers-$kver
common_pkg=$(apt-cache depends "$headers_pkg" | awk '/Depends: linux-headers-.*-common/{print $2; exit}')
kbuild_pkg=$(apt-cache depends "$headers_pkg" | awk '/Depends: linux-kbuild-/{print $2; exit}')
root=$cache/$kver
kdir=$root/usr/src/$headers_pkg
if [ ! -f "$root/.complete" ]; then
  log "fetching $image_pkg $version and its headers"
  rm -rf "$root" "$cache/debs" && mkdir -p "$root" "$cache/debs"
  if ! (cd "$cache/debs" && apt-get download -q "$image_pkg=$version" "$headers_pkg=$version" \
      "$common_pkg=$version" "$kbuild_pkg=$version" busybox-static >download.log 2>&1); then
    cat "$cache/debs/download.log"
    log "download failed"
    exit 1
  fi
  for deb in "$cache"/debs/*.deb; do
    case $(basename "$deb") in
      linux-image-*) dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$root" "./boot/vmlinuz-$kver" ;;
      *) dpkg-deb -x "$deb" "$root" ;;
    esac
  done
  rm -rf "$cache/debs"
  touch "$root/.complete"
fi
# The headers' Makefile includes the common headers by their path.
sed -i "s|^include .*/usr/src/|include $root/usr/src/|" "$kdir/Makefile"

# ---- modules, helpers and the initramfs --------------------------------------
log "building the modules against $kver"
mkdir -p "$work/fake" "$work/hwqos" "$work/initramfs"
cp "$here"/fakeswitch/Kbuild "$here"/fakeswitch/athrs27_proc.c "$src"/tests/fake_switch.c \
  "$src"/tests/fake_switch.h "$src"/hwqos_core.h "$work/fake/"
cp "$src"/Kbuild "$src"/hwqos_core.c "$src"/hwqos_core.h "$src"/hwqos_proc.c "$work/hwqos/"
make -s -C "$kdir" M="$work/fake" modules 2>&1 | grep -v 'Skipping BTF' || true
make -s -C "$kdir" M="$work/hwqos" KBUILD_EXTRA_SYMBOLS="$work/fake/Module.symvers" modules 2>&1 |
  grep -v 'Skipping BTF' || true
[ -f "$work/fake/athrs27_fake.ko" ] && [ -f "$work/hwqos/hwqos.ko" ] || { log "module build failed"; exit 1; }

gcc -static -O2 -Wall -Wextra -Werror -o "$work/procw" "$here/procw.c"
if [ -z "$replay" ]; then
  replay=$work/hwqos_replay
  gcc -std=c11 -D_GNU_SOURCE -O2 -Wall -Wextra -Werror -I"$src" -I"$src/tests" -o "$replay" \
    "$src/hwqos_core.c" "$src/tests/fake_switch.c" "$src/tests/hwqos_replay.c"
fi

# Commands: the fixed list, then a fill of all 128 entries and 32 limiters.
{
  cat "$here/commands.txt"
  echo "# every limiter, then every entry; one more rate rule gets no limiter, one more rule is rejected"
  for n in $(seq 0 31); do echo "ADD,IP,10.1.0.$n,MAXR,$((100 * (n + 1))),0,$n,0,255.255.255.255,0"; done
  echo "ADD,IP,10.1.1.1,MAXR,100,0,40,0,255.255.255.255,0"
  for n in $(seq 32 127); do echo "ADD,PHY,$((n % 8)),DROP,,0,$n,0,0,0"; done
  echo "ADD,PHY,1,DROP,,0,200,0,0,0"
  echo "DELETE,99"
} >"$work/commands.txt"

cat >"$work/initramfs/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
P=/proc/driver/sample
if ! insmod /athrs27_fake.ko || ! insmod /hwqos.ko; then
  echo "=== insmod failed"
  poweroff -f
fi
echo
echo "=== mode $(stat -c %a $P)"
/procw $P -script /commands.txt 2>/race.txt
echo "=== checks"
cat /race.txt
/procw $P -short
/procw $P -n 1024
/procw $P -badptr
/procw $P -nobody DELETE,5
/procw $P -n 1023
echo "=== read $(cat $P)"
rmmod hwqos && [ ! -e $P ] && echo "=== unloaded"
echo "=== end"
poweroff -f
EOF
chmod 755 "$work/initramfs/init"
mkdir -p "$work/initramfs/bin"
cp "$root/bin/busybox" "$work/initramfs/bin/"
cp "$work/fake/athrs27_fake.ko" "$work/hwqos/hwqos.ko" "$work/procw" "$work/commands.txt" "$work/initramfs/"

# newc archive of the tree, with /dev/console and empty /proc.
/usr/bin/python3 - "$work/initramfs" "$work/initramfs.cpio" <<'EOF'
import os, stat, sys
top, out = sys.argv[1], sys.argv[2]
ino = [1]
def entry(f, name, mode, data=b"", rdev=(0, 0)):
    ino[0] += 1
    hdr = "070701" + "".join("%08X" % v for v in (
        ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0))
    f.write(hdr.encode() + name.encode() + b"\0")
    f.write(b"\0" * (-(110 + len(name) + 1) % 4))
    f.write(data + b"\0" * (-len(data) % 4))
with open(out, "wb") as f:
    for d in ("dev", "proc", "sys"):
        entry(f, d, stat.S_IFDIR | 0o755)
    entry(f, "dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
    for dirpath, dirs, files in os.walk(top):
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            st = os.lstat(path)
            data = b"" if stat.S_ISDIR(st.st_mode) else open(path, "rb").read()
            entry(f, rel, st.st_mode, data)
    entry(f, "TRAILER!!!", 0)
EOF

# ---- boot ----------------------------------------------------------------------
log "booting $kver in qemu"
start=$(date +%s)
timeout 240 qemu-system-x86_64 -accel tcg -smp 2 -m 512M -nographic -no-reboot -nic none \
  -kernel "$root/boot/vmlinuz-$kver" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 quiet loglevel=1 panic=-1" </dev/null 2>&1 | tr -d '\r' >"$work/console.log" || true
log "virtual machine ran $(($(date +%s) - start)) s"

# ---- compare -------------------------------------------------------------------
fail=0
check() { # check TEXT: a console line that must be there
  grep -qxF -- "$1" "$work/console.log" || { log "missing from the console: $1"; fail=1; }
}
sed -n '/^=== cmd 1$/,/^=== checks$/p' "$work/console.log" | sed '$d' >"$work/vm.txt"
"$replay" "$work/commands.txt" | sed -n '/^=== cmd 1$/,$p' >"$work/replay.txt"
if ! diff -u "$work/replay.txt" "$work/vm.txt" >"$work/transcript.diff"; then
  log "register accesses differ from the replay ($work/transcript.diff):"
  head -40 "$work/transcript.diff"
  fail=1
fi
check "=== mode 644"
check "W 000008b0 18438140"
check "W 00000930 7fff0040"
check "write 1: EFAULT"
check "write 1024: EINVAL"
check "write 10: EFAULT"
check "open: EACCES"
check "write 1023: ok 1023"
check "=== read RATE"
check "=== unloaded"
check "=== end"
grep -q "^race: .* in order$" "$work/console.log" || { log "concurrent writers: $(grep '^race:' "$work/console.log")"; fail=1; }
if [ $fail -ne 0 ]; then
  log "console log: $work/console.log"
  tail -30 "$work/console.log"
  trap - EXIT
  exit 1
fi
log "$(grep -c '^=== cmd' "$work/vm.txt") commands: same register accesses as the replay; checks passed"
