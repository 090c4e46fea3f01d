#!/usr/bin/python3
"""The real quillon's memory when idle after its boot session: VmRSS,
RssAnon and RssFile from /proc/PID/status and the mappings that hold the
most of it (/proc/PID/smaps), for each build tree given.

This prints figures; it is not a test and asserts nothing.

    scripts/measure_memory.py [--build-dir build-rel] [--static-build-dir build-static]
                              [--top 12] [--requests 0] [--no-build]

--build-dir is the default build (shared C++ run-time), --static-build-dir
one with ROUTER_STATIC_LIBSTDCXX=ON; both are built in Release with
scripts/build.sh unless --no-build is given (a tree that is missing is
skipped with a message). As scripts/measure_connreq.py does, it re-runs
itself inside `unshare --net --ipc`, starts the test ACS (InformResponse,
then 204, over http://) and the agent under a temporary ROUTER_ROOT with the
sample data models and the reference device library, waits for the end of
the boot session (and of --requests connection-request sessions after it,
one after another) and one more second, then reads /proc.
"""
import argparse
import os
import subprocess
import sys
import time

import measure_connreq as mc

INNER = "QUILLON_MEASURE_MEMORY_INNER"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.path.join(mc.REPO, "build-rel"),
                   help="the default build tree (default: build-rel/)")
    p.add_argument("--static-build-dir", default=os.path.join(mc.REPO, "build-static"),
                   help="the tree built with ROUTER_STATIC_LIBSTDCXX=ON (default: build-static/)")
    p.add_argument("--top", type=int, default=12, help="mappings listed per build (default 12)")
    p.add_argument("--requests", type=int, default=0,
                   help="connection-request sessions after the boot session, before the figures (default 0)")
    p.add_argument("--no-build", action="store_true", help="use the build trees as they are")
    args = p.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    args.static_build_dir = os.path.abspath(args.static_build_dir)
    return args


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile", "VmHWM", "Threads"):
                fields[name] = int(value.split()[0])
    return fields


def mappings(pid):
    """Per mapping name: {Rss, Anonymous, Private_Dirty, Shared_Clean,
    Private_Clean} summed in KiB, the name being the file with the
    mapping's permissions, or [heap], [stack], [anon] ..."""
    out, cur = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and ":" not in parts[0]:
                name = parts[5] if len(parts) > 5 else "[anon]"
                cur = out.setdefault("%s %s" % (os.path.basename(name) if name.startswith("/") else name,
                                                parts[1]), {})
                continue
            key = parts[0].rstrip(":")
            if key in ("Rss", "Anonymous", "Private_Dirty", "Shared_Clean", "Private_Clean") and cur is not None:
                cur[key] = cur.get(key, 0) + int(parts[1])
    return out


def measure(build_dir, requests):
    args = argparse.Namespace(build_dir=build_dir, n=1, verbose=False)
    bench = mc.Bench(args)
    try:
        bench.start()
        bench.wait_session_over(1)
        for i in range(requests):
            bench.request(i + 1)
        time.sleep(1)
        return status(bench.proc.pid), mappings(bench.proc.pid)
    finally:
        bench.stop()


def report(label, build_dir, top, requests):
    try:
        st, maps = measure(build_dir, requests)
    except mc.Failure as e:
        print("%s: %s" % (label, e), file=sys.stderr)
        return 1
    after = " after %d connection requests" % requests if requests else ""
    print("%s (%s)%s: VmRSS %d KiB, RssAnon %d KiB, RssFile %d KiB, VmHWM %d KiB, %d threads"
          % (label, build_dir, after, st["VmRSS"], st["RssAnon"], st["RssFile"], st["VmHWM"], st["Threads"]))
    rows = sorted(maps.items(), key=lambda kv: (kv[1].get("Anonymous", 0), kv[1].get("Rss", 0)), reverse=True)
    print("  %-40s %7s %7s %7s" % ("mapping (perms)", "Rss", "Anon", "Dirty"))
    for name, m in rows[:top]:
        print("  %-40s %7d %7d %7d" % (name, m.get("Rss", 0), m.get("Anonymous", 0), m.get("Private_Dirty", 0)))
    files = {}
    for name, m in maps.items():
        if not name.startswith("["):
            lib = name.split()[0]
            files[lib] = files.get(lib, 0) + m.get("Rss", 0)
    print("  resident per file: " + ", ".join("%s %d" % kv for kv in
                                              sorted(files.items(), key=lambda kv: kv[1], reverse=True)))
    return 0


def inner(args):
    rc = 0
    for label, tree in (("default build", args.build_dir), ("static C++ run-time", args.static_build_dir)):
        if not os.path.exists(mc.binaries(tree)["quillon"]):
            print("%s: no %s, skipped" % (label, tree))
            continue
        rc |= report(label, tree, args.top, args.requests)
    return rc


def main():
    args = parse_args()
    if os.environ.get(INNER):
        return inner(args)
    if not args.no_build:
        for tree, extra in ((args.build_dir, []), (args.static_build_dir, ["-DROUTER_STATIC_LIBSTDCXX=ON"])):
            print("building %s ..." % tree, flush=True)
            p = subprocess.run([os.path.join(mc.HERE, "build.sh"), tree, "-DCMAKE_BUILD_TYPE=Release"] + extra,
                               stdout=subprocess.DEVNULL)
            if p.returncode != 0:
                print("measure_memory: the build of %s failed" % tree, file=sys.stderr)
                return 1
    cmd = ["unshare", "--net", "--ipc", sys.executable, os.path.abspath(__file__), "--build-dir", args.build_dir,
           "--static-build-dir", args.static_build_dir, "--top", str(args.top), "--requests", str(args.requests),
           "--no-build"]
    return subprocess.run(cmd, env=dict(os.environ, **{INNER: "1"})).returncode


if __name__ == "__main__":
    sys.exit(main())
