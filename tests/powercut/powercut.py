#!/usr/bin/env python3
"""Power-cut rig: runs one writer workload in a virtual machine and pulls the
plug (SIGKILL of qemu) at a random moment, again and again.

The guest boots Debian's kernel with a busybox initramfs, mounts the host's
file system read-only over 9p (the build tree and the host's libraries run
unchanged, in a chroot) and a raw ext4 image for the router's state, written
through to the host (cache=directsync): what the guest had not flushed is
gone after the cut. The workload prints "ACK ..." on the serial console after
each call returned; the next boot checks the file system, then the checker
(guest.py) requires every acknowledged value there and whole, and the program
to start on the disk; then the workload runs again.

    powercut.py --build BUILD_DIR [--work DIR] [--cache DIR] [--cuts N]
                [--seed S] WORKLOAD...

POWERCUT_CUTS overrides the number of cuts (the long mode). Prints one table
line per workload. Exits 77 (skipped) without qemu or the kernel package.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
# The modules the guest loads, in load order: the virtio disk, ext4, 9p.
MODULES = [
    "drivers/virtio/virtio_ring", "drivers/virtio/virtio",
    "drivers/virtio/virtio_pci_modern_dev", "drivers/virtio/virtio_pci_legacy_dev",
    "drivers/virtio/virtio_pci", "drivers/block/virtio_blk",
    "lib/crc16", "fs/mbcache", "fs/jbd2/jbd2", "crypto/crc32c_generic", "fs/ext4/ext4",
    "net/9p/9pnet", "net/9p/9pnet_virtio", "fs/netfs/netfs", "fs/fscache/fscache", "fs/9p/9p",
]
# Workloads whose round of writes takes longer (the agent's: eight sessions
# with three restarts) or whose program takes a while to start (modemwatch
# under software emulation): the cut comes up to this many times later.
SLOW_START = {"quillon": 2.0, "modemwatch": 6.0}
ACK = re.compile(r"^ACK (\S+) (\S+) (\d+) \.$")


def log(msg):
    print("powercut: " + msg, flush=True)


def fetch_kernel(cache):
    """Debian's kernel and busybox, unpacked once into cache/<kernel version>."""
    try:
        deps = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                              capture_output=True, text=True).stdout
    except FileNotFoundError:
        return None
    m = re.search(r"Depends: (linux-image-\S+)", deps)
    if not m:
        subprocess.run(["apt-get", "update", "-qq"], check=False)
        deps = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                              capture_output=True, text=True).stdout
        m = re.search(r"Depends: (linux-image-\S+)", deps)
        if not m:
            return None
    kver = m.group(1)[len("linux-image-"):]
    root = os.path.join(cache, kver)
    if not os.path.exists(os.path.join(root, ".complete")):
        log(f"fetching linux-image-{kver} and busybox-static")
        debs = os.path.join(cache, "debs")
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(debs, ignore_errors=True)
        os.makedirs(debs)
        r = subprocess.run(["apt-get", "download", "-q", "linux-image-" + kver, "busybox-static"],
                           cwd=debs, capture_output=True, text=True)
        if r.returncode != 0:
            log("download failed: " + r.stdout + r.stderr)
            return None
        os.makedirs(root)
        for deb in os.listdir(debs):
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), root], check=True)
        shutil.rmtree(debs)
        open(os.path.join(root, ".complete"), "w").close()
    return kver, root


def cpio_entry(f, ino, name, mode, data=b"", rdev=(0, 0)):
    hdr = "070701" + "".join("%08X" % v for v in (
        ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0))
    f.write(hdr.encode() + name.encode() + b"\0")
    f.write(b"\0" * (-(110 + len(name) + 1) % 4))
    f.write(data + b"\0" * (-len(data) % 4))


def make_initramfs(kver, root, out):
    files = {"init": (0o755, open(os.path.join(HERE, "guest_init.sh"), "rb").read()),
             "bin/busybox": (0o755, open(os.path.join(root, "bin/busybox"), "rb").read())}
    names = []
    for m in MODULES:
        path = os.path.join(root, "lib/modules", kver, "kernel", m + ".ko")
        name = os.path.basename(m)
        files["modules/" + name + ".ko"] = (0o644, open(path, "rb").read())
        names.append(name)
    files["modules.txt"] = (0o644, ("\n".join(names) + "\n").encode())
    with open(out, "wb") as f:
        ino = 1
        for d in ("bin", "dev", "proc", "sys", "host", "modules"):
            ino += 1
            cpio_entry(f, ino, d, stat.S_IFDIR | 0o755)
        ino += 1
        cpio_entry(f, ino, "dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
        for name, (mode, data) in files.items():
            ino += 1
            cpio_entry(f, ino, name, stat.S_IFREG | mode, data)
        cpio_entry(f, ino + 1, "TRAILER!!!", 0)


class Tally:
    def __init__(self):
        self.cuts = self.checked = self.lost = self.torn = self.startfail = self.fsck = 0
        self.cycle_seconds = []

    def line(self, workload):
        per = sum(self.cycle_seconds) / len(self.cycle_seconds) if self.cycle_seconds else 0.0
        return (f"{workload:<10} cuts={self.cuts} checked={self.checked} lost={self.lost} "
                f"torn={self.torn} startfail={self.startfail} fsck={self.fsck} "
                f"s/cycle={per:.1f}")


def kvm_works(args):
    """Whether the kernel boots under KVM here: /dev/kvm may be there and still
    not run a guest (nested virtualisation)."""
    if os.environ.get("POWERCUT_ACCEL") in ("kvm", "tcg"):
        return os.environ["POWERCUT_ACCEL"] == "kvm"
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    log_path = os.path.join(args.work, "kvm-probe.log")
    os.makedirs(args.work, exist_ok=True)
    open(log_path, "w").close()
    q = subprocess.Popen(["qemu-system-x86_64", "-accel", "kvm", "-cpu", "host", "-m", "256M",
                          "-display", "none", "-monitor", "none", "-no-reboot", "-nic", "none",
                          "-serial", "file:" + log_path, "-kernel", args.kernel,
                          "-append", "console=ttyS0 loglevel=7 panic=-1"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ok = False
    for _ in range(100):
        time.sleep(0.1)
        if "Linux version" in open(log_path, errors="replace").read():
            ok = True
            break
        if q.poll() is not None:
            break
    q.kill()
    q.wait()
    return ok


def boot(args, kver, root, work, params, console, cut_after):
    """Boots the guest once. cut_after: seconds after the workload started at
    which the power is cut, or None to let the guest power itself off."""
    with open(os.path.join(work, "params.json"), "w") as f:
        json.dump(params, f)
    kvm = args.kvm
    cmd = ["qemu-system-x86_64", "-accel", "kvm" if kvm else "tcg", "-smp", "2", "-m", "1024M",
           "-display", "none", "-monitor", "none", "-no-reboot", "-nic", "none",
           "-serial", "file:" + console,
           "-kernel", os.path.join(root, "boot", "vmlinuz-" + kver),
           "-initrd", os.path.join(work, "initramfs.cpio"),
           "-append", f"console=ttyS0 quiet loglevel=1 panic=-1 pc.work={work} pc.guest={os.path.join(HERE, 'guest.py')}",
           "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
           "-drive", f"file={os.path.join(work, 'state.img')},format=raw,if=virtio,cache=directsync"]
    if kvm:
        cmd += ["-cpu", "host"]
    open(console, "w").close()
    t0 = time.time()
    q = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=open(console + ".qemu", "w"))
    limit = time.time() + args.boot_timeout
    started = None
    cut = False
    while q.poll() is None:
        time.sleep(0.05)
        now = time.time()
        if started is None and "=== run" in open(console, errors="replace").read():
            started = now
        if cut_after is not None and started is not None and now - started >= cut_after:
            q.send_signal(signal.SIGKILL)
            cut = True
            break
        if now > limit:
            q.send_signal(signal.SIGKILL)
            break
    q.wait()
    text = open(console, errors="replace").read().replace("\r", "")
    args.to_run.append(started - t0 if started is not None else time.time() - t0)
    return cut, text


def run_workload(args, kver, root, workload, cuts, rng):
    work = os.path.join(args.work, workload)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "state"))
    make_initramfs(kver, root, os.path.join(work, "initramfs.cpio"))
    img = os.path.join(work, "state.img")
    with open(img, "wb") as f:
        f.truncate(256 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", img], check=True)
    acks = {}
    tally = Tally()
    ok = True
    for cycle in range(cuts + 1):
        with open(os.path.join(work, "acks.json"), "w") as f:
            json.dump(acks, f)
        params = {"workload": workload, "cycle": cycle, "build": args.build, "src": SRC,
                  "state": os.path.join(work, "state"), "acks": os.path.join(work, "acks.json"),
                  "run": cycle < cuts}
        console = os.path.join(work, f"console.{cycle}.log")
        scale = SLOW_START.get(workload, 1.0)
        cut_after = rng.uniform(args.min_delay, args.max_delay * scale) if cycle < cuts else None
        t0 = time.time()
        cut, text = boot(args, kver, root, work, params, console, cut_after)
        if cycle > 0:
            tally.cycle_seconds.append(time.time() - t0)
        lines = text.splitlines()
        res = [json.loads(l[len("RESULT "):]) for l in lines if l.startswith("RESULT ")]
        if cycle > 0:
            if not res:
                log(f"{workload} cycle {cycle}: no check result; console {console}")
                print("\n".join(lines[-30:]))
                return tally, False
            r = res[0]
            tally.checked += r["checked"]
            tally.lost += r["lost"]
            tally.torn += r["torn"]
            tally.startfail += r["startfail"]
            tally.fsck += r["fsck"]
            if r["lost"] or r["torn"] or r["startfail"] or r["fsck"]:
                ok = False
                log(f"{workload} cycle {cycle}: {r}; console {console}")
                for l in lines:
                    if l.startswith(("LOST ", "TORN ", "STARTFAIL ", "FSCK ")):
                        print("  " + l)
        if cycle < cuts:
            if not cut:
                log(f"{workload} cycle {cycle}: the workload never started or ended early; console {console}")
                print("\n".join(lines[-30:]))
                return tally, False
            tally.cuts += 1
            if os.environ.get("POWERCUT_PROGRESS"):
                log(f"{workload} cut {tally.cuts}: " + tally.line(workload))
            n = 0
            for l in lines:
                m = ACK.match(l)
                if m:
                    key = m.group(1) + " " + m.group(2)
                    acks[key] = max(acks.get(key, 0), int(m.group(3)))
                    n += 1
            if n == 0 and cut_after > 2 * args.max_delay * scale / 3:
                log(f"{workload} cycle {cycle}: no write acknowledged; console {console}")
                print("\n".join(lines[-30:]))
                return tally, False
    return tally, ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", default=None)
    ap.add_argument("--cache", default=os.path.join(os.path.expanduser("~"), ".cache", "powercut-vm"))
    ap.add_argument("--cuts", type=int, default=3)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--min-delay", type=float, default=0.2)
    ap.add_argument("--max-delay", type=float, default=None)
    ap.add_argument("--boot-timeout", type=float, default=None)
    ap.add_argument("workloads", nargs="+")
    args = ap.parse_args()
    if "POWERCUT_CUTS" in os.environ:
        args.cuts = int(os.environ["POWERCUT_CUTS"])
    if not shutil.which("qemu-system-x86_64") or not shutil.which("mkfs.ext4"):
        log("skipped: qemu-system-x86_64 or mkfs.ext4 is missing (scripts/deps.sh test)")
        return 77
    args.build = os.path.realpath(args.build)
    if args.work is None:
        args.work = os.path.join(args.build, "powercut")
    args.work = os.path.realpath(args.work)
    os.makedirs(args.cache, exist_ok=True)
    got = fetch_kernel(os.path.realpath(args.cache))
    if got is None:
        log("skipped: Debian's linux-image-amd64 is not available")
        return 77
    kver, root = got
    args.kernel = os.path.join(root, "boot", "vmlinuz-" + kver)
    kvm = args.kvm = kvm_works(args)
    # Software emulation runs the guest about ten times slower.
    if args.max_delay is None:
        args.max_delay = 3.0 if kvm else 6.0
    if args.boot_timeout is None:
        args.boot_timeout = 120.0 if kvm else 400.0
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    log(f"kernel {kver}, {'kvm' if kvm else 'tcg'}, {args.cuts} cuts per workload, seed {seed}")
    rng = random.Random(seed)
    args.to_run = []
    failed = False
    for w in args.workloads:
        start = time.time()
        tally, ok = run_workload(args, kver, root, w, args.cuts, rng)
        boot = sum(args.to_run) / len(args.to_run) if args.to_run else 0.0
        args.to_run.clear()
        log(tally.line(w) + f" boot+check={boot:.1f}s total={time.time() - start:.0f}s")
        failed |= not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
