#!/usr/bin/python3
"""Small requests and start-up of the real quillon: the ACS round trip of a
GetParameterValues of 30 named values that the reference device library
reads from the configuration database, the time from starting the agent to
its first Inform (first start on a database that holds only the ACS
settings, and a later start), and the fsync/fdatasync calls the agent makes
before it connects to the ACS (counted under strace -f).

This prints figures; it is not a test and asserts nothing about speed.

    scripts/measure_requests.py [-n 20] [--build-dir build] [--no-build] [-v]

Like scripts/measure_connreq.py it builds the tree (unless --no-build) and
re-runs itself inside `unshare --net --ipc`. Under a temporary ROUTER_ROOT
(tests/system/agent_root.py) cdbtool writes the ACS URL and the connection
request port, and a minimal ACS in this process answers: InformResponse to
the Inform, then to the empty POST N GetParameterValues one after another,
each sent when the response to the one before has been read, then 204. A
round trip is timed from just before the request is written to the
socket to the moment its response has been read in full. The start-up is
timed from just before the agent is started to the moment its Inform has
been read in full; each round starts the agent twice on a fresh root (first
and later start), N rounds.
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
    and the GetParameterValues round trips."""

    def __init__(self, gpv_count):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d/acs" % self.sock.getsockname()[1]
        self.port = self.sock.getsockname()[1]
        self.gpv_count = gpv_count
        self.inform_at = None
        self.round_trips = []
        self.sessions_done = 0
        self.errors = []
        gpv = acs.rpc_method_xml("GetParameterValues", {"ParameterNames": NAMES})
        self.gpv = acs.document([acs.envelope(gpv, header_id="m")], compact=True).encode()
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
        buf, left, sent_at = b"", self.gpv_count, None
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
            if b"GetParameterValuesResponse" in body:
                self.round_trips.append((now - sent_at) * 1000)
                if body.count(b"<ParameterValueStruct") != len(NAMES):
                    self.errors.append("a response without %d values" % len(NAMES))
            elif body.strip():
                self.errors.append("unexpected request: %r" % body[:200])
            if left > 0:
                left -= 1
                message = answer(self.gpv)
                sent_at = time.monotonic()
                conn.sendall(message)
            else:
                conn.sendall(answer())
                self.sessions_done += 1
                return

    def close(self):
        self.sock.close()


class Bench:
    def __init__(self, args):
        self.args = args
        self.bins = binaries(args.build_dir)

    def fresh_root(self, server):
        root, conf, env = make_agent_root("quillon-measure-", self.bins["libboard"], os.path.join(REPO, "etc"))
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
        server = MiniAcs(0)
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
        server = MiniAcs(0)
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

    def requests(self):
        server = MiniAcs(self.args.n)
        root, conf, env = self.fresh_root(server)
        try:
            _, proc = self.start_agent(server, conf, env)
            self.wait_sessions(server, 1, conf)
            self.stop_agent(proc)
            if server.errors:
                raise Failure("; ".join(server.errors))
            return server.round_trips
        finally:
            server.close()
            shutil.rmtree(root, True)


def figures(values):
    return "min %.3f ms, median %.3f ms, max %.3f ms" % (min(values), statistics.median(values), max(values))


def inner(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False, timeout=10)
    bench = Bench(args)
    try:
        trips = bench.requests()
        if args.verbose:
            print("round trips (ms): " + " ".join("%.3f" % t for t in trips))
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
