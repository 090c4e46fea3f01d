#!/usr/bin/python3
"""Figures of the real quillon managed by the real GenieACS 1.2.16, and the
agent's memory while it answers a GetParameterValues of the whole full TR-181
tree.

This prints figures; it is not a test and asserts nothing about speed or
size.

    scripts/measure_genieacs.py [-n 20] [--build-dir build] [--no-build] [-v]

It builds the tree with `scripts/build.sh BUILD_DIR` (an incremental build
when it is up to date; --no-build skips it), then re-runs itself inside
`unshare --net --ipc`, as CTest runs the system tests. GenieACS comes from
the shared peers folder through tests/system/genieacs.py (ROUTER_SHARED_DIR,
else ../shared beside the project; its copy with its packages is kept in
BUILD_DIR/genieacs-cache), with ACS and connection request Digest
authentication on and cwmp.debug writing every HTTP exchange to
GENIEACS_DEBUG_FILE.

1. The agent (reference device library, sample models) registers; after one
   task to warm up, N tasks `getParameterValues` of DeviceInfo.UpTime are
   posted one after another to the NBI with `connection_request`:
   - NBI task -> response: from sending the POST until its 200 is read
     (time.monotonic() of this process);
   - connection request -> Inform: from GenieACS's first GET of the
     connection request URL until the agent's Inform carrying
     "6 CONNECTION REQUEST" reaches GenieACS (its debug file, millisecond
     time stamps of one clock);
   - GenieACS's connection request itself: that first GET until the 200
     (the unauthenticated GET, the 401, the Digest answer, the 200);
   - that first GET until the agent's GetParameterValuesResponse reaches
     GenieACS (the task done; the NBI answers when it next looks).
2. GenieACS only manages the tree the empty path names (TR-098), so the
   memory figure uses the test ACS (tests/acs/acs.py): the agent runs with the
   full Broadband Forum TR-181 tree as param_tr181.xml (generated here from
   $ROUTER_SHARED_DIR/datamodels/tr181-2-19-1-tree.xml: a getter of the
   reference device library for each type, instance 1 of every writable
   table), and after the boot session's empty POST the ACS sends
   GetParameterValues "Device.". VmRSS is sampled from /proc every 2 ms while
   the agent answers; VmHWM is read when it has answered.
"""
import datetime
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "acs"))
sys.path.insert(0, os.path.join(REPO, "tests", "system"))
import acs  # noqa: E402  the scripted test ACS
import genieacs  # noqa: E402  GenieACS on loopback
from agent_root import make_agent_root, read_log  # noqa: E402
from measure_connreq import binaries, main_in_namespace, parse_args  # noqa: E402  shared frame

INNER = "QUILLON_MEASURE_GENIEACS_INNER"
ACS_USER, ACS_PASSWORD = "cpe-measure", "AcsPw-measure-5"
CR_USER, CR_PASSWORD = "cr-measure", "CrPw-measure-8"
UPTIME = "InternetGatewayDevice.DeviceInfo.UpTime"
TR181_TREE = "tr181-2-19-1-tree.xml"
# A getter of the reference device library for each parameter type letter,
# and a lister giving instance 1 of a table.
GETTERS = {"s": "di_model", "B": "di_model", "u": "di_uptime", "i": "ms_stun_max_keepalive",
           "b": "ms_periodic_enable", "d": "di_first_use"}
LISTER = "inst_lan_device"


class Failure(Exception):
    pass


def figures(values, unit="ms"):
    return "min %.1f %s, median %.1f %s, max %.1f %s" % (min(values), unit, statistics.median(values), unit,
                                                          max(values), unit)


class Agent:
    """quillon under a temporary ROUTER_ROOT, configured through cdbtool."""

    def __init__(self, bins, prefix, db_script, tr181=None):
        self.bins = bins
        self.root, self.conf, self.env = make_agent_root(prefix, bins["libboard"], os.path.join(REPO, "etc"))
        if tr181 is not None:
            with open(self.conf + "param_tr181.xml", "w") as f:
                f.write(tr181)
        p = subprocess.run([bins["cdbtool"], "-b"], input=db_script, capture_output=True, text=True,
                           env=self.env, timeout=60)
        if p.returncode != 0:
            raise Failure("cdbtool failed:\n" + p.stdout + p.stderr)
        self.proc = subprocess.Popen([bins["quillon"], "-F", self.conf, "-M", "1", "-L", "3"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log(self):

        return read_log(self.conf)

    def alive(self):
        if self.proc.poll() is not None:
            raise Failure("quillon ended with %s:\n%s" % (self.proc.returncode, self.log()[-2000:]))

    def status(self, field):
        """A /proc/PID/status value in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise Failure("no %s in /proc/%d/status" % (field, self.proc.pid))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=30)
        shutil.rmtree(self.root, True)


# -- 1. GenieACS

def debug_records(text):
    """(event, time in seconds, url, status, body) of each record of
    GenieACS's debug file (YAML documents; the folded body is unfolded here
    well enough to search it)."""
    out = []
    for doc in text.split("\n---\n"):
        fields = dict(re.findall(r"^(event|timestamp|url|statusCode): (.*)$", doc, re.M))
        if "event" not in fields or "timestamp" not in fields:
            continue
        stamp = datetime.datetime.fromisoformat(fields["timestamp"].replace("Z", "+00:00")).timestamp()
        body = " ".join(doc.partition("\nbody:")[2].split())
        out.append((fields["event"], stamp, fields.get("url", ""), fields.get("statusCode", ""), body))
    return out


def connection_request_timings(records):
    """[first GET -> Inform, first GET -> 200, first GET ->
    GetParameterValuesResponse or None] in ms for each connection request
    GenieACS made and the session that followed it."""
    out = []
    for event, stamp, url, status, body in records:
        if event == "outgoing HTTP request" and (not out or out[-1]["inform"] is not None):
            out.append({"start": stamp, "answered": None, "inform": None, "done": None})
        if not out:
            continue
        cr = out[-1]
        if event == "incoming HTTP response" and status == "200" and cr["answered"] is None:
            cr["answered"] = stamp
        elif event == "incoming HTTP request" and cr["inform"] is None:
            if "<cwmp:Inform>" in body and "6 CONNECTION REQUEST" in body:
                cr["inform"] = stamp
        elif event == "incoming HTTP request" and cr["done"] is None and "GetParameterValuesResponse>" in body:
            cr["done"] = stamp

    def ms(cr, key):
        return None if cr[key] is None else (cr[key] - cr["start"]) * 1000

    return [[ms(cr, "inform"), ms(cr, "answered"), ms(cr, "done")]
            for cr in out if cr["inform"] is not None and cr["answered"] is not None]


def measure_genieacs(args, bins, work):
    missing = genieacs.missing_prerequisites()
    if missing:
        raise Failure(missing)
    server = genieacs.GenieAcs(os.path.join(args.build_dir, "genieacs-cache"), os.path.join(work, "genieacs"),
                               auth=(ACS_USER, ACS_PASSWORD), cr_auth=(CR_USER, CR_PASSWORD), debug=True)
    agent = None
    try:
        server.start()
        port = genieacs.free_port()
        agent = Agent(bins, "quillon-measure-genieacs-",
                      'op\nid 300040\nwr 0@2\nid 300005\nwr "%s\nid 300006\nwr "%s\nid 300007\nwr "%s\nid 300011\nwr %d\n'
                      'id 300012\nwr "%s\nid 300013\nwr "%s\nid 300020\nwr 0@2\nq\n'
                      % (server.cwmp_url, ACS_USER, ACS_PASSWORD, port, CR_USER, CR_PASSWORD))
        deadline = time.monotonic() + 60
        device = None
        while device is None:
            agent.alive()
            if time.monotonic() > deadline:
                raise Failure("the agent did not register with GenieACS:\n%s" % agent.log()[-2000:])
            found = server.devices(projection=["_id"])
            device = found[0]["_id"] if found else None
            time.sleep(0.1)
        task = {"name": "getParameterValues", "parameterNames": [UPTIME]}
        nbi = []
        for i in range(args.n + 1):
            started = time.monotonic()
            status, body = server.task(device, task)
            took = (time.monotonic() - started) * 1000
            if status != 200:
                raise Failure("task %d: NBI status %s %s" % (i, status, body))
            if i:  # the first one warms up
                nbi.append(took)
            if args.verbose:
                print("task %2d: NBI POST -> 200 %7.1f ms%s" % (i, took, " (warm-up)" if not i else ""), flush=True)
        timings = connection_request_timings(debug_records(server.debug_log()))[-args.n:]
        if len(timings) != args.n:
            raise Failure("found %d connection requests in GenieACS's debug file, expected at least %d"
                          % (len(timings), args.n))
        return nbi, timings
    finally:
        if agent is not None:
            agent.stop()
        server.stop()


# -- 2. memory with the full TR-181 tree

def full_tr181():
    """param_tr181.xml for the full TR-181 tree, wired to the reference
    device library."""
    path = os.path.join(genieacs.shared_dir(), "datamodels", TR181_TREE)
    if not os.path.exists(path):
        raise Failure("no %s (set ROUTER_SHARED_DIR to the shared folder)" % path)
    # The sample's head (declaration, comment, TR069 and the devfuncs block).
    with open(os.path.join(REPO, "etc", "param_tr181.xml"), encoding="utf-8") as f:
        sample = f.read()
    out = [sample[:sample.index("<obj ")].rstrip()]
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    in_tree = False
    for line in lines:
        if not in_tree and "<obj " not in line:
            continue
        in_tree = True
        m = re.search(r' type="(\w)"', line)
        if 'dev_func=""' in line and m:
            line = line.replace('dev_func=""', 'dev_func="%s"' % GETTERS[m.group(1)])
        if "<obj " in line and 'rw="2"' in line:
            line = line.replace(">", ' obj_instance_func="%s">' % LISTER, 1)
        out.append(line)
    out.append("</TR069>")
    return "\n".join(out) + "\n"


def measure_memory(bins):
    script = {"timeout": 120, "sessions": [[
        {"expect": "Inform"}, {"respond": "InformResponse"},
        {"expect": "empty"}, {"delay": 2},
        {"send": "GetParameterValues", "args": {"ParameterNames": ["Device."]}},
        {"expect": "any", "schema": "any", "timeout": 120}, {"respond": 204},
        {"expect": "closing", "optional": True}]]}
    server = acs.Acs(script).start()
    agent = None
    try:
        agent = Agent(bins, "quillon-measure-memory-",
                      'op\nid 300040\nwr 0@2\nid 300005\nwr "%s\nid 300020\nwr 0@2\nq\n' % server.url, tr181=full_tr181())
        # The boot session's empty POST, then 2 s of quiet before the request.
        deadline = time.monotonic() + 120
        while True:
            agent.alive()
            sessions = server.transcript()["sessions"]
            if sessions and len(sessions[0]["exchanges"]) >= 2:
                break
            if time.monotonic() > deadline:
                raise Failure("no boot session:\n%s" % agent.log()[-2000:])
            time.sleep(0.01)
        time.sleep(1)
        before = agent.status("VmRSS")
        peak, stop = [before], threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    peak[0] = max(peak[0], agent.status("VmRSS"))
                except (OSError, Failure):
                    return
                time.sleep(0.002)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        if not server.wait_done(180):
            raise Failure("the GetParameterValues session did not end:\n%s"
                          % acs.format_transcript(server.transcript()))
        stop.set()
        sampler.join(5)
        hwm = agent.status("VmHWM")
        after = agent.status("VmRSS")
        answer = server.transcript()["sessions"][0]["exchanges"][2]["request"]
        summary = answer.get("summary") or {}
        return {"before": before, "peak": peak[0], "hwm": hwm, "after": after,
                "bytes": len(answer["body"].encode()), "method": summary.get("method"),
                "params": len(summary.get("params", [])),
                "fault": (summary.get("fault") or {}).get("code")}
    finally:
        if agent is not None:
            agent.stop()
        server.stop()


def inner(args):
    bins = binaries(args.build_dir)
    work = tempfile.mkdtemp(prefix="measure-genieacs-")
    genieacs.loopback_up()
    try:
        nbi, timings = measure_genieacs(args, bins, work)
        memory = measure_memory(bins)
    except (Failure, RuntimeError) as e:
        print("measure_genieacs: %s" % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, True)
    print("GenieACS 1.2.16, ACS and connection request Digest authentication, %d tasks getParameterValues "
          "(%s) with connection_request, one after another:" % (len(nbi), UPTIME))
    print("  NBI task POST sent -> 200 received:                       %s" % figures(nbi))
    print("  connection request (first GET) -> Inform at GenieACS:      %s" % figures([t[0] for t in timings]))
    print("  connection request (first GET) -> its 200 at GenieACS:     %s" % figures([t[1] for t in timings]))
    done = [t[2] for t in timings if t[2] is not None]
    print("  connection request (first GET) -> GetParameterValuesResponse at GenieACS, in the %d sessions "
          "in which GenieACS asked for the value: %s" % (len(done), figures(done) if done else "none"))
    what = memory["method"] or "nothing"
    if memory["fault"] is not None:
        what += " %s" % memory["fault"]
    print("Full TR-181 tree, GetParameterValues \"Device.\" from the test ACS: %s, %d parameters, %d bytes"
          % (what, memory["params"], memory["bytes"]))
    print("  VmRSS before the request: %d KiB; VmRSS peak while answering (sampled every 2 ms): %d KiB; "
          "VmHWM afterwards: %d KiB; VmRSS afterwards: %d KiB"
          % (memory["before"], memory["peak"], memory["hwm"], memory["after"]))
    return 0


def main():
    args = parse_args(__doc__, "tasks")
    if not os.environ.get(INNER) and not genieacs.missing_prerequisites():
        # npm needs the registry: install before entering the namespace.
        try:
            genieacs.install(os.path.join(args.build_dir, "genieacs-cache"))
        except RuntimeError as e:
            print("measure_genieacs: %s" % e, file=sys.stderr)
            return 1
    return main_in_namespace("measure_genieacs", __file__, INNER, inner, args)


if __name__ == "__main__":
    sys.exit(main())
