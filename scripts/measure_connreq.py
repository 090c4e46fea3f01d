#!/usr/bin/python3
"""Connection request latency of the real quillon: from the moment curl has
the agent's 200 answer to a connection request until the Inform carrying
"6 CONNECTION REQUEST" has arrived at the test ACS; and the agent's memory
(/proc/PID/status) when idle after its boot session and after the requests.

This prints figures; it is not a test and asserts nothing about speed.

    scripts/measure_connreq.py [-n 20] [--build-dir build] [--no-build] [-v]

It builds the tree with `scripts/build.sh BUILD_DIR` (an incremental build
when it is up to date; --no-build skips it), then re-runs itself inside
`unshare --net --ipc`, as CTest runs the system tests, so the agent's fixed
local port 1234 and its message queues are private. Under a temporary
ROUTER_ROOT (tests/system/agent_root.py) it starts the test ACS, which
answers every session with InformResponse and then 204, and the agent with
the ACS URL (key 0x300005) and the connection request port, user and
password (keys 0x300011, 0x300012, 0x300013) in its database. Once the boot
session is over it sends N connection requests one after another, each as
one run of `curl --digest -u USER:PASS http://127.0.0.1:PORT/0`: the agent
challenges curl's first GET and accepts its answer. After each accepted
request it waits until the agent's session with the ACS has ended before
sending the next.

The 200 is timed when curl writes the answer's body (it runs with
--no-buffer and its output is read as it comes); the Inform is timed by the
ACS when it has read the request in full ("arrived" in its transcript). Both
are time.monotonic() readings of this one process.
"""
import argparse
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "acs"))
sys.path.insert(0, os.path.join(REPO, "tests", "system"))
import acs  # noqa: E402  the scripted test ACS, serving default answers here
from agent_root import make_agent_root, read_log  # noqa: E402

INNER = "QUILLON_MEASURE_CONNREQ_INNER"
CR_USER = "acs-cr"
CR_PASSWORD = "Cr-Pw-Only-Here-7"
CR_EVENT = "6 CONNECTION REQUEST"
BODY = b"Connection Request OK"


def parse_args(doc=__doc__, counted="connection requests"):
    p = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    p.add_argument("-n", type=int, default=20, help="%s to time (default 20)" % counted)
    p.add_argument("--build-dir", default=os.path.join(REPO, "build"),
                   help="the build tree (default: build/ in the repository)")
    p.add_argument("--no-build", action="store_true", help="use the build tree as it is")
    p.add_argument("-v", "--verbose", action="store_true", help="print each request's figures")
    args = p.parse_args()
    if args.n < 1:
        p.error("-n must be at least 1")
    args.build_dir = os.path.abspath(args.build_dir)
    return args


def binaries(build_dir):
    return {"quillon": os.path.join(build_dir, "quillon/core/quillon"),
            "libboard": os.path.join(build_dir, "platform/board/libboard.so"),
            "cdbtool": os.path.join(build_dir, "cdbtool/cdbtool")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Failure(Exception):
    pass


class Bench:
    def __init__(self, args):
        self.args = args
        self.bins = binaries(args.build_dir)
        self.root = self.proc = self.server = None

    # -- set-up and tear-down

    def start(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False, timeout=10)
        self.root, self.conf, self.env = make_agent_root("quillon-measure-", self.bins["libboard"],
                                                         os.path.join(REPO, "etc"))
        self.port = free_port()
        self.server = acs.Acs([]).start()  # every session: InformResponse, then 204
        script = ('op\nid 300040\nwr 0@2\nid 300005\nwr "%s\nid 300011\nwr %d\nid 300012\nwr "%s\nid 300013\nwr "%s\nq\n'
                  % (self.server.url, self.port, CR_USER, CR_PASSWORD))
        p = subprocess.run([self.bins["cdbtool"], "-b"], input=script, capture_output=True, text=True,
                           env=self.env, timeout=60)
        if p.returncode != 0:
            raise Failure("cdbtool failed:\n" + p.stdout + p.stderr)
        self.proc = subprocess.Popen([self.bins["quillon"], "-F", self.conf, "-M", "1", "-L", "4"],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for_log("connection request server listens on port %d\n" % self.port)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=30)
        if self.server is not None:
            self.server.stop()
        if self.root is not None:
            shutil.rmtree(self.root, True)

    # -- observing the agent and the ACS

    def log(self):

        return read_log(self.conf)

    def wait_for_log(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure("quillon ended with %s:\n%s" % (self.proc.returncode, self.log()[-2000:]))
            if text in self.log():
                return
            time.sleep(0.05)
        raise Failure("no %r in the agent's log:\n%s" % (text, self.log()[-3000:]))

    def informs(self):
        """(arrival, event codes, session record) of every Inform so far."""
        return [(req["arrived"], [c for c, _ in req["summary"].get("events", [])], session)
                for req, session in acs.inform_requests(self.server.transcript())]

    def wait_session_over(self, count, timeout=60):
        """Waits for the count-th Inform and for the end of its session;
        returns that Inform's (arrival, events)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure("quillon ended with %s:\n%s" % (self.proc.returncode, self.log()[-2000:]))
            got = self.informs()
            if len(got) > count:
                raise Failure("%d Informs, expected %d: %s" % (len(got), count, [g[1] for g in got]))
            if len(got) == count and got[-1][2]["end"] is not None:
                return got[-1][:2]
            time.sleep(0.01)
        raise Failure("no end of the session of Inform %d:\n%s"
                      % (count, acs.format_transcript(self.server.transcript())))

    # -- one connection request

    def curl(self):
        """One curl run; returns (exit status, output, time the body was
        read or None)."""
        p = subprocess.Popen(["curl", "-s", "-N", "-m", "20", "--digest", "-u", "%s:%s" % (CR_USER, CR_PASSWORD),
                              "-w", "\n%{http_code}", "http://127.0.0.1:%d/0" % self.port],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out, got_body = b"", None
        fd = p.stdout.fileno()
        while True:
            select.select([fd], [], [], 30)
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            out += chunk
            if got_body is None and BODY in out:
                got_body = time.monotonic()
        p.stdout.close()
        return p.wait(timeout=30), out.decode(errors="replace"), got_body

    def request(self, informs_before):
        """Sends one connection request; returns (ms from the 200 to the
        Inform, ms from the curl start to the Inform)."""
        started = time.monotonic()
        rc, out, answered = self.curl()
        if rc != 0 or not out.endswith("\n200") or answered is None:
            raise Failure("curl: exit %d, %r (expected the 200)" % (rc, out))
        arrived, events = self.wait_session_over(informs_before + 1)
        if CR_EVENT not in events:
            raise Failure("the Inform after the request carries %s, not %s" % (events, CR_EVENT))
        return (arrived - answered) * 1000, (arrived - started) * 1000

    def memory(self):
        """VmRSS, RssAnon, RssFile and VmHWM of the agent, in KiB."""
        fields = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "RssAnon", "RssFile", "VmHWM"):
                    fields[name] = int(value.split()[0])
        return fields

    def run(self):
        self.start()
        self.wait_session_over(1)  # the boot session
        time.sleep(1)
        self.memory_idle = self.memory()
        latencies, totals = [], []
        for i in range(self.args.n):
            latency, total = self.request(i + 1)
            latencies.append(latency)
            totals.append(total)
            if self.args.verbose:
                print("request %2d: 200 -> Inform %7.2f ms, curl start -> Inform %7.2f ms"
                      % (i + 1, latency, total), flush=True)
        self.memory_after = self.memory()
        return latencies, totals


def figures(values):
    return "min %.2f ms, median %.2f ms, max %.2f ms" % (min(values), statistics.median(values), max(values))


def inner(args):
    bench = Bench(args)
    try:
        latencies, totals = bench.run()
    except Failure as e:
        print("measure_connreq: %s" % e, file=sys.stderr)
        return 1
    finally:
        bench.stop()
    print("connection requests: %d (curl --digest: 401, then 200)" % len(latencies))
    print("200 received by curl -> Inform \"%s\" at the ACS: %s" % (CR_EVENT, figures(latencies)))
    print("curl started -> that Inform at the ACS:                %s" % figures(totals))
    for when, m in (("idle after the boot session", bench.memory_idle),
                    ("after the requests", bench.memory_after)):
        print("memory %s: VmRSS %d KiB (anonymous %d, file %d), peak VmHWM %d KiB"
              % (when, m["VmRSS"], m["RssAnon"], m["RssFile"], m["VmHWM"]))
    return 0


def main_in_namespace(name, script, inner_var, inner_run, args):
    """Builds the tree (unless --no-build), checks the programs, and runs
    script again inside `unshare --net --ipc` with inner_var set; there
    inner_run(args) does the measuring."""
    if os.environ.get(inner_var):
        return inner_run(args)
    if not args.no_build:
        print("building %s ..." % args.build_dir, flush=True)
        p = subprocess.run([os.path.join(HERE, "build.sh"), args.build_dir], stdout=subprocess.DEVNULL)
        if p.returncode != 0:
            print("%s: the build failed" % name, file=sys.stderr)
            return 1
    missing = [path for path in binaries(args.build_dir).values() if not os.path.exists(path)]
    if missing:
        print("%s: missing %s" % (name, ", ".join(missing)), file=sys.stderr)
        return 1
    cmd = ["unshare", "--net", "--ipc", sys.executable, os.path.abspath(script),
           "-n", str(args.n), "--build-dir", args.build_dir, "--no-build"] + (["-v"] if args.verbose else [])
    return subprocess.run(cmd, env=dict(os.environ, **{inner_var: "1"})).returncode


def main():
    return main_in_namespace("measure_connreq", __file__, INNER, inner, parse_args())


if __name__ == "__main__":
    sys.exit(main())
