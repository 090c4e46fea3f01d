#!/usr/bin/python3
"""Requests and start-up of the real quillon: the ACS round trip of a
GetParameterValues of 30 named values that the reference device library
reads from the configuration database, of a GetParameterNames of the whole
sample TR-098 tree (also per name), of a GetParameterValues "Device." on the
full TR-181 model, the agent's resident growth while it answers a
GetParameterValues whose reply comes near the 2 MiB limit of one message,
the time from starting the agent to its first Inform (first start on a
database that holds only the ACS settings, and a later start), and the
fsync/fdatasync calls the agent makes before it connects to the ACS (counted
under strace -f).

This prints figures; it is not a test and asserts nothing about speed.

    scripts/measure_requests.py [-n 20] [--build-dir build] [--no-build] [-v]

Like scripts/measure_connreq.py it builds the tree (unless --no-build) and
re-runs itself inside `unshare --net --ipc`. Under a temporary ROUTER_ROOT
(tests/system/agent_root.py) cdbtool writes the ACS URL and the connection
request port, and a minimal ACS in this process answers: InformResponse to
the Inform, then to the empty POST the requests of the measurement one after
another, each sent when the response to the one before has been read, then
204. A round trip is timed from just before the request is written to the
socket to the moment its response has been read in full. The full TR-181
model is param_tr181.xml generated from
$ROUTER_SHARED_DIR/datamodels/tr181-2-19-1-tree.xml as
scripts/measure_genieacs.py does (a reference getter for each type, instance
1 of every writable table). The resident growth is VmHWM after the reply
minus VmRSS before the request, with the peak reset (clear_refs) just before
it; the request repeats the whole sample TR-098 tree as often as its reply
stays below the limit. The start-up is timed from just before the agent is
started to the moment its Inform has been read in full; each round starts
the agent twice on a fresh root (first and later start), N rounds.
"""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from measure_connreq import REPO, Failure, binaries, free_port, main_in_namespace, parse_args  # noqa: E402
import acs  # noqa: E402  (measure_connreq put tests/acs on the path)
from agent_root import make_agent_root, read_log  # noqa: E402
from measure_genieacs import full_tr181  # noqa: E402  the full TR-181 model for the reference library

INNER = "QUILLON_MEASURE_REQUESTS_INNER"
ROOT = "InternetGatewayDevice."
NAMES = [ROOT + "DeviceInfo." + n for n in (
    "Manufacturer", "ManufacturerOUI", "ModelName", "Description", "SerialNumber", "HardwareVersion",
    "SoftwareVersion", "ProvisioningCode", "Customerid", "FirstUseDate")] + [
    ROOT + "ManagementServer." + n for n in (
        "URL", "Username", "Password", "PeriodicInformEnable", "PeriodicInformInterval", "PeriodicInformTime",
        "ParameterKey", "ConnectionRequestUsername", "ConnectionRequestPassword",
        "X_00005E_ConnectionRequestPort", "UDPConnectionRequestAddress",
        "UDPConnectionRequestAddressNotificationLimit", "STUNEnable", "STUNServerAddress", "STUNServerPort",
        "STUNUsername", "STUNPassword", "STUNMaximumKeepAlivePeriod", "STUNMinimumKeepAlivePeriod",
        "NATDetected")]


def read_request(conn, buf):
    """(body, rest of buf) of the next HTTP request; None when the peer
    closed the connection."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        headers[k.strip().lower()] = v.strip()
    if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
        body = b""
        while True:
            while b"\r\n" not in buf:
                buf += conn.recv(65536)
            size_line, _, buf = buf.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(buf) < size + 2:
                buf += conn.recv(65536)
            body, buf = body + buf[:size], buf[size + 2:]
            if size == 0:
                return body, buf
    length = int(headers.get(b"content-length", b"0"))
    while len(buf) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    return buf[:length], buf[length:]


def answer(body=b""):
    if not body:
        return b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: %d\r\n\r\n"
            % len(body)) + body


class MiniAcs:
    """Serves one agent's sessions in a thread; records the Inform's arrival
    and, after the empty POST, sends the steps one after another: each a
    request body and a function called just before it is sent (or None).
    Records (round trip in ms, response body) for each."""

    def __init__(self, steps):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d/acs" % self.sock.getsockname()[1]
        self.port = self.sock.getsockname()[1]
        self.steps = steps
        self.inform_at = None
        self.responses = []
        self.sessions_done = 0
        self.errors = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                self.session(conn)
            except Exception as e:  # noqa: BLE001  reported by the caller
                self.errors.append(repr(e))
            finally:
                conn.close()

    def session(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf, left, sent_at = b"", list(self.steps), None
        while True:
            body, buf = read_request(conn, buf)
            now = time.monotonic()
            if body is None:
                return
            if b"Inform>" in body or b"Inform " in body:
                if self.inform_at is None:
                    self.inform_at = now
                m = re.search(rb"<cwmp:ID[^>]*>([^<]*)</cwmp:ID>", body)
                reply = acs.envelope(acs.response_method_xml("InformResponse"),
                                     header_id=m.group(1).decode() if m else None)
                conn.sendall(answer(acs.document([reply], compact=True).encode()))
                continue
            if sent_at is not None:
                self.responses.append(((now - sent_at) * 1000, body))
                sent_at = None
            elif body.strip():
                self.errors.append("unexpected request: %r" % body[:200])
            if left:
                request, before = left.pop(0)
                if before is not None:
                    before()
                message = answer(request)
                sent_at = time.monotonic()
                conn.sendall(message)
            else:
                conn.sendall(answer())
                self.sessions_done += 1
                return

    def close(self):
        self.sock.close()


def request_body(method, args):
    return acs.document([acs.envelope(acs.rpc_method_xml(method, args), header_id="m")], compact=True).encode()


def proc_status(pid, field):
    """A /proc/PID/status value in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise Failure("no %s in /proc/%d/status" % (field, pid))


class Bench:
    def __init__(self, args):
        self.args = args
        self.bins = binaries(args.build_dir)
        self.pid = None  # the agent started last

    def fresh_root(self, server, tr181=None):
        root, conf, env = make_agent_root("quillon-measure-", self.bins["libboard"], os.path.join(REPO, "etc"))
        if tr181 is not None:
            with open(conf + "param_tr181.xml", "w") as f:
                f.write(tr181)
        script = ('op\nid 300040\nwr 0@2\nid 300005\nwr "%s\nid 300011\nwr %d\nq\n' % (server.url, free_port()))
        p = subprocess.run([self.bins["cdbtool"], "-b"], input=script, capture_output=True, text=True, env=env,
                           timeout=60)
        if p.returncode != 0:
            raise Failure("cdbtool failed:\n" + p.stdout + p.stderr)
        return root, conf, env

    def start_agent(self, server, conf, env, prefix=()):
        """Starts the agent; returns (ms to its first Inform, process)."""
        server.inform_at = None
        started = time.monotonic()
        proc = subprocess.Popen(list(prefix) + [self.bins["quillon"], "-F", conf, "-M", "1", "-L", "4"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = proc.pid
        deadline = started + 60
        while server.inform_at is None:
            if proc.poll() is not None or time.monotonic() > deadline:
                self.stop_agent(proc)
                raise Failure("no Inform from the agent (exit %s)" % proc.returncode)
            time.sleep(0.0005)
        return (server.inform_at - started) * 1000, proc

    @staticmethod
    def wait_sessions(server, count, conf, timeout=60):
        deadline = time.monotonic() + timeout
        while server.sessions_done < count:
            if time.monotonic() > deadline:
                raise Failure("the session did not end: %s\n%s" % (server.errors, read_log(conf)[-3000:]))
            time.sleep(0.005)

    @staticmethod
    def stop_agent(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)

    def startup_round(self):
        server = MiniAcs([])
        root, conf, env = self.fresh_root(server)
        try:
            times = []
            for _ in range(2):  # first start, later start
                ms, proc = self.start_agent(server, conf, env)
                times.append(ms)
                self.wait_sessions(server, len(times), conf)
                self.stop_agent(proc)
            return times
        finally:
            server.close()
            shutil.rmtree(root, True)

    def syncs_before_connect(self):
        """fsync/fdatasync calls before the first connect to the ACS, first
        and later start."""
        server = MiniAcs([])
        root, conf, env = self.fresh_root(server)
        out = []
        try:
            for i in range(2):
                trace = os.path.join(root, "strace.%d" % i)
                _, proc = self.start_agent(server, conf, env,
                                           ("strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,connect", "-o", trace))
                self.wait_sessions(server, i + 1, conf)
                self.stop_agent(proc)
                counts = {"fsync": 0, "fdatasync": 0}
                with open(trace) as f:
                    for line in f:
                        call = line.split(None, 1)[1] if " " in line else line
                        if call.startswith("connect(") and "htons(%d)" % server.port in call:
                            break
                        for name in counts:
                            if call.startswith(name + "("):
                                counts[name] += 1
                out.append(counts)
            return out
        finally:
            server.close()
            shutil.rmtree(root, True)

    def session(self, steps, tr181=None):
        """One session of the steps; returns the (ms, body) of each."""
        server = MiniAcs(steps)
        root, conf, env = self.fresh_root(server, tr181)
        try:
            _, proc = self.start_agent(server, conf, env)
            self.wait_sessions(server, 1, conf, timeout=300)
            self.stop_agent(proc)
            if server.errors:
                raise Failure("; ".join(server.errors))
            return server.responses
        finally:
            server.close()
            shutil.rmtree(root, True)

    def requests(self):
        gpv = request_body("GetParameterValues", {"ParameterNames": NAMES})
        out = self.session([(gpv, None)] * self.args.n)
        for _, body in out:
            if body.count(b"<ParameterValueStruct") != len(NAMES):
                raise Failure("a response without %d values" % len(NAMES))
        return [ms for ms, _ in out]

    def names_tr098(self):
        """(round trips, names in each reply) of GetParameterNames of the
        whole sample TR-098 tree."""
        gpn = request_body("GetParameterNames", {"ParameterPath": ROOT, "NextLevel": False})
        out = self.session([(gpn, None)] * self.args.n)
        counts = {body.count(b"<ParameterInfoStruct>") for _, body in out}
        if len(counts) != 1 or 0 in counts:
            raise Failure("GetParameterNames replies with %s names" % sorted(counts))
        return [ms for ms, _ in out], counts.pop()

    def values_tr181(self):
        """(round trips, values, reply bytes) of GetParameterValues
        "Device." on the full TR-181 model."""
        try:
            tr181 = full_tr181()
        except Exception as e:  # noqa: BLE001  measure_genieacs's own Failure
            raise Failure(str(e))
        gpv = request_body("GetParameterValues", {"ParameterNames": ["Device."]})
        out = self.session([(gpv, None)] * self.args.n, tr181=tr181)
        counts = {body.count(b"<ParameterValueStruct>") for _, body in out}
        if len(counts) != 1 or 0 in counts:
            raise Failure("GetParameterValues Device. replies with %s values" % sorted(counts))
        return [ms for ms, _ in out], counts.pop(), len(out[-1][1])

    def growth_near_limit(self):
        """(reply bytes, resident growth KiB, VmRSS before KiB) of a
        GetParameterValues whose reply comes near the 2 MiB limit: the
        whole TR-098 tree as often as fits, found from the size of one."""
        one = self.session([(request_body("GetParameterValues", {"ParameterNames": [ROOT]}), None)])[0][1]
        limit = 2 * 1024 * 1024
        # Each copy adds its entries; the envelope and HTTP header stay once.
        entries = len(one) - len(one.split(b"<ParameterValueStruct>", 1)[0]) - len(one.rsplit(b"</ParameterValueStruct>", 1)[1])
        copies = max(1, (limit - 8192 - (len(one) - entries)) // entries)
        marks = {}

        def before():
            with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                f.write("5")
            marks["rss"] = proc_status(self.pid, "VmRSS")

        def after():
            marks["hwm"] = proc_status(self.pid, "VmHWM")

        gpv = request_body("GetParameterValues", {"ParameterNames": [ROOT] * copies})
        # The last step reads the peak before the closing 204 lets the agent go.
        out = self.session([(gpv, before), (request_body("GetRPCMethods", None), after)])
        body = out[0][1]
        if b"<FaultCode>" in body:
            raise Failure("the reply near the limit was a fault: %r" % body[-300:])
        return len(body), marks["hwm"] - marks["rss"], marks["rss"]


def figures(values):
    return "min %.3f ms, median %.3f ms, max %.3f ms" % (min(values), statistics.median(values), max(values))


def inner(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False, timeout=10)
    bench = Bench(args)
    try:
        trips = bench.requests()
        if args.verbose:
            print("round trips (ms): " + " ".join("%.3f" % t for t in trips))
        gpn, names = bench.names_tr098()
        whole, values, whole_bytes = bench.values_tr181()
        reply_bytes, growth, rss = bench.growth_near_limit()
        first, later = [], []
        for i in range(args.n):
            a, b = bench.startup_round()
            first.append(a)
            later.append(b)
            if args.verbose:
                print("start-up %2d: first %.2f ms, later %.2f ms" % (i + 1, a, b), flush=True)
        syncs = bench.syncs_before_connect() if shutil.which("strace") else None
    except Failure as e:
        print("measure_requests: %s" % e, file=sys.stderr)
        return 1
    print("GetParameterValues of %d named values, ACS round trip (%d): %s" % (len(NAMES), len(trips), figures(trips)))
    print("GetParameterNames %s NextLevel false, %d names, ACS round trip (%d): %s" % (ROOT, names, len(gpn),
                                                                                      figures(gpn)))
    print("GetParameterNames per name: median %.2f us" % (statistics.median(gpn) * 1000 / names))
    print("GetParameterValues Device. on the full TR-181 model, %d values, %d bytes, ACS round trip (%d): %s"
          % (values, whole_bytes, len(whole), figures(whole)))
    print("resident growth for a GetParameterValues reply of %d bytes (%.2f MiB, limit 2 MiB): %d KiB, %.2f times"
          " the reply (VmRSS before %d KiB)" % (reply_bytes, reply_bytes / 1048576.0, growth,
                                                 growth * 1024.0 / reply_bytes, rss))
    print("start-up to the first Inform, first start (%d): %s" % (len(first), figures(first)))
    print("start-up to the first Inform, later start (%d): %s" % (len(later), figures(later)))
    if syncs is None:
        print("syncs before the first connect: strace is not installed")
    else:
        for when, c in zip(("first", "later"), syncs):
            print("syncs before the first connect, %s start: %d fdatasync, %d fsync" % (when, c["fdatasync"], c["fsync"]))
    return 0


def main():
    return main_in_namespace("measure_requests", __file__, INNER, inner, parse_args(__doc__, "round trips and starts"))


if __name__ == "__main__":
    sys.exit(main())
