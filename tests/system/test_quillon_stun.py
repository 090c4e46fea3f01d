#!/usr/bin/python3
"""The real quillon behind NAT: its STUN client against stund (classic
RFC 3489) and against a responder of this test's own for the error and
MESSAGE-INTEGRITY paths, and its UDP connection requests signed here with
hmac. The agent runs under a temporary ROUTER_ROOT with the reference device
library and the sample models.

Run inside `unshare --net --ipc` (CTest does): the test gives its private
network a veth pair, one end with two addresses, 10.77.0.1 (the agent's local
address, the ACS and the STUN servers) and 10.77.0.2 (stund's second one).
The timings of stun.conf (response wait, back-off, keep-alive, report
limit) are set small in its lines; the built-in defaults stay as they are.

Environment (set by CTest): QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL.
"""
import ctypes
import hashlib
import hmac
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "acs"))
sys.path.insert(0, HERE)
import acs  # noqa: E402
import test_quillon_connreq as connreq  # noqa: E402  the agent's start, stop, log and database helpers
from agent_root import CDBTOOL, LIBBOARD, MODELS, QUILLON, make_agent_root  # noqa: E402

HOST = "10.77.0.1"
HOST2 = "10.77.0.2"
CR_USER = connreq.CR_USER
CR_PASSWORD = connreq.CR_PASSWORD
STUN_USER = "stunuser"       # a multiple of 4: sent as USERNAME
STUN_PASSWORD = "StunPw-Secret-12"  # 16 characters
MS = "InternetGatewayDevice.ManagementServer."
ADDR_PARAM = MS + "UDPConnectionRequestAddress"
CR_EVENT = "6 CONNECTION REQUEST"
NAT_PARAM = MS + "NATDetected"
STUND = shutil.which("stund") or "/usr/sbin/stund"
# The agent's waits are measured here by this test's clock: a wait of n
# seconds may look up to this much shorter (two clocks, the scheduler).
SLACK = 0.05


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def in_namespace(pid, fn):
    """fn() on a thread of its own that has entered the network namespace of
    process pid: the sockets fn makes belong to that namespace."""
    out = {}

    def run():
        libc = ctypes.CDLL(None, use_errno=True)
        with open("/proc/%d/ns/net" % pid) as f:
            if libc.setns(f.fileno(), 0x40000000) != 0:  # CLONE_NEWNET
                out["error"] = OSError(ctypes.get_errno(), "setns")
                return
        try:
            out["value"] = fn()
        except Exception as e:  # raised again on the caller's thread
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def send_udp_from(source, target, payload):
    """Sends payload to target from source (address, port) through a raw
    socket, whoever holds that port: a server's own address and port."""
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP) as s:
        s.bind((source[0], 0))
        header = struct.pack(">HHHH", source[1], target[1], 8 + len(payload), 0)  # no checksum
        s.sendto(header + payload, (target[0], 0))


def attrs_of(msg):
    """(type, value) of every attribute of a STUN message."""
    out, at = [], 20
    while at + 4 <= len(msg):
        t, n = struct.unpack(">HH", msg[at:at + 4])
        out.append((t, msg[at + 4:at + 4 + n]))
        at += 4 + n
    return out


def stun_message(mtype, tid, attrs):
    body = b"".join(struct.pack(">HH", t, len(v)) + v for t, v in attrs)
    return struct.pack(">HH", mtype, len(body)) + tid + body


def mapped(ip, port):
    return struct.pack(">BBH", 0, 1, port) + socket.inet_aton(ip)


def with_integrity(msg, key):
    """msg with MESSAGE-INTEGRITY appended: the header length counts it, the
    HMAC-SHA1 covers everything before it."""
    msg = msg[:2] + struct.pack(">H", len(msg) - 20 + 24) + msg[4:]
    return msg + struct.pack(">HH", 8, 20) + hmac.new(key.encode(), msg, hashlib.sha1).digest()


def udp_request(ts, mid, un=CR_USER, cn="XTGU5nl7", password=CR_PASSWORD, upper=False, order=None):
    sig = hmac.new(password.encode(), (ts + mid + un + cn).encode(), hashlib.sha1).hexdigest()
    if upper:
        sig = sig.upper()
    parts = order or ["ts", "id", "un", "cn", "sig"]
    values = {"ts": ts, "id": mid, "un": un, "cn": cn, "sig": sig}
    query = "&".join("%s=%s" % (k, values[k]) for k in parts)
    return ("GET http://%s/?%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (HOST, query, HOST)).encode()


def notification_script(*names):
    """The boot session of an ACS that makes names active with
    SetParameterAttributes."""
    structs = [{"Name": n, "Notification": 2} for n in names]
    return [[{"expect": "Inform"}, {"respond": "InformResponse"}, {"expect": "empty"},
             {"send": "SetParameterAttributes", "args": {"ParameterList": structs}},
             {"expect": "SetParameterAttributesResponse"}, {"respond": 204}]]


class Responder(threading.Thread):
    """A STUN server of the test's own: records every request (time, bytes)
    and answers through self.answer(request) (None: no answer)."""

    def __init__(self, answer, host=HOST):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.requests = []
        self.peer = None
        self.stopped = False

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stopped:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.peer = peer
            self.requests.append((time.monotonic(), data))
            reply = self.answer(data, peer)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def stop(self):
        self.stopped = True
        self.join(5)
        self.sock.close()

    def wait_requests(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.requests) < n:
            time.sleep(0.05)
        if len(self.requests) < n:
            raise AssertionError("%d STUN requests, expected %d" % (len(self.requests), n))
        return self.requests


def binding_response(data, peer, key=None):
    resp = stun_message(0x0101, data[4:20], [(1, mapped(*peer)), (4, mapped(HOST, 3478))])
    return with_integrity(resp, key) if key else resp


class StunAgent(connreq.Agent):
    @classmethod
    def setUpClass(cls):
        missing = [n for n, p in (("QUILLON_BIN", QUILLON), ("LIBBOARD", LIBBOARD), ("CDBTOOL", CDBTOOL))
                   if not p or not os.path.exists(p)]
        if missing:
            raise unittest.SkipTest("not set: " + ", ".join(missing))
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root in a private network namespace (CTest runs it under unshare)")
        cmds = [["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"],
                ["ip", "addr", "add", HOST + "/24", "dev", "v0"], ["ip", "addr", "add", HOST2 + "/24", "dev", "v0"],
                ["ip", "link", "set", "v0", "up"], ["ip", "link", "set", "v1", "up"]]
        for c in cmds:
            p = subprocess.run(c, capture_output=True, text=True, timeout=10)
            if p.returncode != 0 and "exists" not in p.stderr and "already" not in p.stderr:
                raise unittest.SkipTest("cannot set up the test network (%s): %s" % (" ".join(c), p.stderr))

    def setUp(self):
        pass  # each test starts the agent with its own stun.conf

    def start_agent(self, server="", server_port=0, notify_limit=1, keep_alive=1, wait=1, attempts=3, backoff=2,
                    user=STUN_USER, password=STUN_PASSWORD, wrap=(), acs_host=HOST, acs_netns=None, acs_script=(),
                    quiet=()):
        """acs_netns: the pid of a process in whose network namespace the
        ACS listens; acs_script: its sessions; quiet: parameters whose
        notification the model's copy turns off."""
        self.root, self.conf, self.env = make_agent_root("quillon-stun-", LIBBOARD, MODELS)
        self.addCleanup(shutil.rmtree, self.root, True)
        with open(self.conf + "param.xml") as f:
            model = f.read()
        for name in quiet:
            model, n = re.subn(r'(<param name="%s" [^>]*?noti=")\d"' % name.rsplit(".", 1)[1], r'\g<1>0"', model)
            self.assertEqual(n, 1, name)
        with open(self.conf + "param.xml", "w") as f:
            f.write(model)
        self.acs = acs.Acs(list(acs_script), host=acs_host)
        if acs_netns is None:
            self.acs.start()
        else:
            in_namespace(acs_netns, self.acs.start)
        self.addCleanup(self.acs.stop)
        self.local_port = free_port()
        lines = ["", notify_limit, 1, server, server_port, user, password, 10, keep_alive, 0, attempts, wait,
                 backoff, self.local_port]
        with open(self.conf + "stun.conf", "w") as f:
            f.write("".join("%s\n" % v for v in lines))
        os.chmod(self.conf + "stun.conf", 0o600)
        script = ('op\nid 300040\nwr 1@2\n'
                  'id 300005\nwr "%s\nid 300011\nwr %d\nid 300012\nwr "%s\nid 300013\nwr "%s\n'
                  'id 300045\nwr %d\nid 300047\nwr %d\nid 300044\nwr %d\nid 300041\nwr "%s\nid 300042\nwr "%s\n'
                  % (self.acs.url, free_port(socket.SOCK_STREAM), CR_USER, CR_PASSWORD, notify_limit, server_port,
                     keep_alive, user, password))
        if server:
            script += 'id 300046\nwr "%s\n' % server
        self.cdbtool(script + "q\n")
        self.started = time.monotonic()
        # A log large enough for the floods of refused datagrams.
        self.proc = subprocess.Popen(list(wrap) + [QUILLON, "-F", self.conf, "-M", "1", "-L", "4", "-S", "8192"],
                                     env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop)
        self.wait_informs(1)

    def stop(self):
        super().stop()
        log = self.log()
        self.assertNotIn(STUN_PASSWORD, log)
        self.assertEqual(os.stat(self.conf + "stun.conf").st_mode & 0o777, 0o600)

    def inform_records(self):
        """(monotonic arrival, event codes, {parameter: value}) of every
        Inform."""
        return [(req["arrived"], [c for c, _ in req["summary"].get("events", [])],
                 dict(p[:2] for p in req["summary"].get("params", [])))
                for req, _ in acs.inform_requests(self.acs.transcript())]

    def informs(self):
        """(event codes, {parameter: value}) of every Inform."""
        return [(e, p) for _, e, p in self.inform_records()]

    def stun_conf(self):
        with open(self.conf + "stun.conf") as f:
            return f.read().split("\n")

    def with_event(self, code):
        """The parameters of every Inform that carries the event code."""
        return [p for e, p in self.informs() if code in e]

    def value_changes(self):
        return self.with_event("4 VALUE CHANGE")

    def wait_event(self, code, n=1, timeout=60):
        """with_event(code) once it holds n Informs."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.with_event(code)
            if len(got) >= n:
                return got
            time.sleep(0.05)
        self.fail("%d x %s expected: %s\n%s" % (n, code, self.informs(), self.log()[-3000:]))

    def wait_value_change(self, n=1):
        return self.wait_event("4 VALUE CHANGE", n)

    def wait_acs_script(self):
        self.assertTrue(self.acs.wait_done(30), acs.format_transcript(self.acs.transcript()))
        self.assertTrue(self.acs.ok, acs.format_transcript(self.acs.transcript()))


class Stund(StunAgent):
    def setUp(self):
        if not os.path.exists(STUND):
            self.skipTest("stund is missing (Debian package stun-server; scripts/deps.sh test)")

    def run_stund(self, port):
        p = subprocess.Popen([STUND, "-h", HOST, "-a", HOST2, "-p", str(port), "-o", str(free_port())],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.terminate(), p.wait(10)))
        return p

    def test_acs_host_and_port_no_nat_reported_once(self):
        # Lines 4 and 5 empty and 0: the ACS's host and port (a stund on
        # the ACS's address, its UDP port the ACS URL's port). The model
        # leaves the address without notification; the ACS makes it active
        # before stund answers.
        self.start_agent(server="", server_port=0, notify_limit=3, keep_alive=1, attempts=20,
                         acs_script=notification_script(ADDR_PARAM), quiet=(ADDR_PARAM, NAT_PARAM))
        self.wait_acs_script()
        self.run_stund(self.acs.port)
        changes = []
        deadline = time.monotonic() + 60
        while not changes and time.monotonic() < deadline:
            changes = self.value_changes()
            time.sleep(0.1)
        self.assertTrue(changes, self.log()[-3000:])
        reported = time.monotonic() - self.started
        self.assertEqual(changes[0][ADDR_PARAM], "%s:%d" % (HOST, self.local_port))
        self.assertNotIn(NAT_PARAM, changes[0])
        # Several keep-alive rounds later: still only one report.
        self.wait_for_log("Time out need send request for keep alive", count=3)
        self.assertEqual(len(self.value_changes()), 1)
        conf = self.stun_conf()
        self.assertEqual(conf[0], "%s:%d" % (HOST, self.local_port))
        self.assertEqual(conf[9], "0")
        # The report waited for the limit of line 2 from the thread's start.
        self.assertGreaterEqual(reported, 3 - SLACK)

    def test_configured_server(self):
        port = free_port()
        self.start_agent(server=HOST, server_port=port, keep_alive=1)
        self.run_stund(port)
        self.wait_for_log("binding confirmed\n", count=2)
        self.assertEqual(self.wait_value_change()[0][ADDR_PARAM], "%s:%d" % (HOST, self.local_port))


class OwnResponder(StunAgent):
    def responder(self, answer, host=HOST):
        r = Responder(answer, host)
        r.start()
        self.addCleanup(r.stop)
        return r

    def test_401_then_integrity_wrong_and_right(self):
        state = {"n": 0}

        def answer(data, peer):
            state["n"] += 1
            if state["n"] == 1:
                return stun_message(0x0111, data[4:20], [(9, b"\0\0\x04\x01Unauthorized")])
            if state["n"] == 2:
                return binding_response(data, peer, key="wrong-key-123456")
            return binding_response(data, peer, key=STUN_PASSWORD)

        r = self.responder(answer)
        self.start_agent(server=HOST, server_port=r.port, keep_alive=30)
        reqs = r.wait_requests(3, timeout=60)
        first = dict(attrs_of(reqs[0][1]))
        self.assertEqual(first[0xC001], b"dslforum.org/TR-111 ")
        self.assertEqual(first[0x0006], STUN_USER.encode())
        self.assertNotIn(0x0008, first)
        for _, req in reqs[1:3]:
            attrs = attrs_of(req)
            self.assertEqual(attrs[-1][0], 0x0008)
            self.assertEqual(struct.unpack(">H", req[2:4])[0], len(req) - 20)
            self.assertEqual(attrs[-1][1], hmac.new(STUN_PASSWORD.encode(), req[:-24], hashlib.sha1).digest())
        # The refused answer left the wait running: the same request went
        # out again when it ended.
        self.assertNotEqual(reqs[0][1][4:20], reqs[1][1][4:20])
        self.assertEqual(reqs[1][1], reqs[2][1])
        self.assertGreaterEqual(reqs[2][0] - reqs[1][0], 0.9)
        self.assertIn("MessageIntegrity is bad. Sending !\n", self.log())
        changes = self.wait_value_change()
        self.assertEqual(changes[0][ADDR_PARAM], "%s:%d" % (HOST, self.local_port))

    def test_silent_server_retries_back_off_and_stun_error(self):
        r = self.responder(lambda data, peer: None)
        self.start_agent(server=HOST, server_port=r.port, wait=1, attempts=3, backoff=2)
        reqs = r.wait_requests(7, timeout=60)
        times = [t for t, _ in reqs]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # 4 sends 1 s apart, 2 s of back-off, then 3 sends and 4 s. Only
        # lower bounds: a loaded machine may stretch a wait, never shorten it.
        for g in gaps[:3] + gaps[4:6]:
            self.assertGreaterEqual(g, 0.9, gaps)
        self.assertGreaterEqual(gaps[3], 3.0 - SLACK, gaps)   # 1 s wait + 2 s back-off
        self.assertEqual(reqs[0][1], reqs[3][1])      # the same request resent
        r.wait_requests(8, timeout=30)
        self.assertGreaterEqual(r.requests[7][0] - r.requests[6][0], 5.0 - SLACK)  # 1 s + 4 s
        errors = [e for e, _ in self.informs() if any(c.startswith("X ") and c.endswith(" StunError") for c in e)]
        self.assertTrue(errors, self.informs())

    def test_nat_notification_set_by_acs_and_report_limit(self):
        # The responder plays a NAT: the mapped address is not the local one.
        # It answers only once the ACS has made both parameters active (the
        # model's copy has them off).
        limit = 9
        public = {"port": 40000, "go": threading.Event(), "answers": []}

        def answer(data, peer):
            if not public["go"].is_set():
                return None
            public["answers"].append((time.monotonic(), public["port"]))
            return stun_message(0x0101, data[4:20], [(1, mapped(HOST2, public["port"]))])

        r = self.responder(answer)
        self.start_agent(server=HOST, server_port=r.port, keep_alive=1, notify_limit=limit, attempts=20, user="",
                         password="", acs_script=notification_script(ADDR_PARAM, NAT_PARAM),
                         quiet=(ADDR_PARAM, NAT_PARAM))
        self.wait_acs_script()
        public["go"].set()
        first = self.wait_value_change()[0]
        self.assertEqual(first[ADDR_PARAM], "%s:40000" % HOST2)
        self.assertEqual(first[NAT_PARAM], "1")
        # The first report came no earlier than the first answer nor than
        # the limit after the start.
        earliest_first = max(public["answers"][0][0], self.started + limit)
        public["port"] = 40001
        second = self.wait_value_change(2)[1]
        self.assertEqual(second[ADDR_PARAM], "%s:40001" % HOST2)
        self.assertNotIn(NAT_PARAM, second)
        # The agent learnt the new port at once but reported it only once
        # line 2's seconds had passed since the first report.
        learnt = min(t for t, port in public["answers"] if port == 40001)
        arrived = [t for t, e, _ in self.inform_records() if "4 VALUE CHANGE" in e][1]
        self.assertGreaterEqual(arrived, earliest_first + limit - SLACK)
        self.assertLess(learnt, earliest_first + limit - 1, "the change came too late to test the limit")
        # The request after the change announces it with BINDING-CHANGE;
        # once confirmed, the flag is cleared again.
        with_change = [i for i, (_, req) in enumerate(r.requests) if 0xC002 in dict(attrs_of(req))]
        self.assertTrue(with_change)
        n = len(r.requests)
        r.wait_requests(n + 2)
        self.assertNotIn(0xC002, dict(attrs_of(r.requests[-1][1])))
        self.assertEqual(len(self.value_changes()), 2)

    def test_server_switch(self):
        # STUNServerAddress changed while the agent runs: the next request
        # goes to the new server and announces the change; once an answer
        # has confirmed the binding, the requests stop announcing it.
        old = self.responder(lambda data, peer: binding_response(data, peer))
        new = self.responder(lambda data, peer: binding_response(data, peer), host=HOST2)
        self.start_agent(server=HOST, server_port=old.port, keep_alive=1, user="", password="")
        self.wait_for_log("binding confirmed\n")
        self.assertNotIn(0xC002, dict(attrs_of(old.requests[0][1])))
        self.cdbtool('op\nid 300046\nwr "%s\nid 300047\nwr %d\nq\n' % (HOST2, new.port))
        reqs = new.wait_requests(3, timeout=30)
        self.assertEqual([0xC002 in dict(attrs_of(req)) for _, req in reqs], [True, False, False])
        sent_to_old = len(old.requests)
        time.sleep(3.5)
        self.assertEqual(len(old.requests), sent_to_old)

    def test_stray_datagrams_and_flood(self):
        # Before each answer the responder sends a late answer to some other
        # request and a refused connection request: neither answers the
        # request in flight, so neither may make the agent send again.
        def answer(data, peer):
            r.sock.sendto(stun_message(0x0101, os.urandom(16), [(1, mapped(*peer))]), peer)
            r.sock.sendto(udp_request("1", "1", password="nope"), peer)
            return binding_response(data, peer)

        r = self.responder(answer)
        self.start_agent(server=HOST, server_port=r.port, keep_alive=1, user="", password="")
        self.wait_for_log("binding confirmed\n", count=3)

        def keep_alive_gaps(first):
            """Gaps between the requests from number first on: a keep-alive
            round is 1 s of waiting and 2 s of pause (lower bounds only)."""
            times = [t for t, _ in r.requests[first:]]
            for a, b in zip(times, times[1:]):
                self.assertGreaterEqual(b - a, 2.9, [t - times[0] for t in times])

        keep_alive_gaps(0)
        junk = [b"", b"\x01", b"\x01\x01\x00\x00" + b"\0" * 16, b"\x01\x01\x00\x40" + b"\0" * 16,
                b"\x01\x01\x07\xec" + os.urandom(2024), os.urandom(2048), b"GET " + b"A" * 2044,
                b"\x01\x01\x00\x08" + b"\0" * 16 + b"\x00\x01\x00\x10" + b"\0" * 4,
                stun_message(0x0101, os.urandom(16), [(1, mapped(HOST2, 1))])]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for i in range(400):
                s.sendto(junk[i % len(junk)], (HOST, self.local_port))
                if i % 50 == 0:
                    time.sleep(0.01)
        # The binding is refreshed afterwards, on the keep-alive rhythm.
        before = self.log().count("binding confirmed\n")
        self.wait_for_log("binding confirmed\n", count=before + 1, timeout=30)
        first = len(r.requests) - 1
        self.wait_for_log("binding confirmed\n", count=before + 3, timeout=30)
        keep_alive_gaps(first)
        self.assertEqual(len(self.value_changes()), 1)

    def test_udp_connection_requests(self):
        r = self.responder(lambda data, peer: binding_response(data, peer))
        self.start_agent(server=HOST, server_port=r.port, keep_alive=2, user="", password="")
        self.wait_value_change()
        self.wait_for_log("binding confirmed\n")
        target = (HOST, self.local_port)

        def send(datagram):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(datagram, target)

        send(udp_request("1700000010", "10"))
        self.wait_event(CR_EVENT, 1)
        self.wait_for_log("session ends\n", count=len(self.informs()))
        refused = [
            ("repeated datagram", udp_request("1700000010", "10"), "Message ID is equal"),
            ("reused id", udp_request("1700000011", "10"), "Message ID is equal"),
            ("wrong signature", udp_request("1700000011", "11", password="nope"), "check HMAC-SHM1 fail!"),
            ("wrong username", udp_request("1700000011", "11", un="intruder"), "check UDP CON REQ name is fail!"),
            ("id with a letter", udp_request("1700000011", "11a"), "Message is not conist of digit!"),
            ("another order", udp_request("1700000011", "11", order=["id", "ts", "un", "cn", "sig"]),
             "Paser path fail!"),
            ("older timestamp", udp_request("999999999", "12"), "Timestamp is not greater"),
            # The first request cut anew: the same signed text, so the same
            # signature, under another ts and id.
            ("ts of 11 digits", udp_request("17000000101", "0"), "Timestamp is not a decimal"),
            ("9-digit ts, id with a leading zero", udp_request("170000001", "010"), "Timestamp is not greater"),
            ("id of leading zeros", udp_request("1700000011", "00"), "Message ID is not a decimal"),
        ]
        for what, datagram, message in refused:
            count = self.log().count(message)
            send(datagram)
            self.wait_for_log(message, count=count + 1, timeout=10)
        time.sleep(1)
        self.assertEqual(len(self.with_event(CR_EVENT)), 1, "a refused request started a session")
        send(udp_request("1700000012", "13", upper=True))
        self.wait_event(CR_EVENT, 2)

    def test_connection_request_during_back_off(self):
        # A server that never answers: after one resend the client backs off
        # for 30 s and reads its socket meanwhile.
        r = self.responder(lambda data, peer: None)
        self.start_agent(server=HOST, server_port=r.port, wait=1, attempts=1, backoff=30, user="", password="")
        self.wait_for_log("no answer: back-off of 30 s\n")
        sent = len(r.requests)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(udp_request("1700000010", "10"), (HOST, self.local_port))
        self.wait_event(CR_EVENT, 1, timeout=10)
        self.assertEqual(len(r.requests), sent, "the back-off was cut short")

    def test_held_back_report_keeps_binding_and_requests(self):
        # The responder plays a NAT and answers at once, inside the
        # notification limit counted from the thread's start: the report
        # waits for the limit while the client goes on refreshing the
        # binding and taking connection requests.
        limit = 12
        r = self.responder(lambda data, peer: stun_message(0x0101, data[4:20], [(1, mapped(HOST2, 40000))]))
        self.start_agent(server=HOST, server_port=r.port, keep_alive=1, notify_limit=limit, user="", password="")
        r.wait_requests(1)
        time.sleep(0.5)  # the answer has been taken
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(udp_request("1700000010", "10"), (HOST, self.local_port))
        self.wait_event(CR_EVENT, 1, timeout=limit)
        change = self.wait_value_change()[0]
        self.assertEqual(change[ADDR_PARAM], "%s:40000" % HOST2)
        self.assertEqual(change[NAT_PARAM], "1")
        records = self.inform_records()
        cr_at = min(t for t, e, _ in records if CR_EVENT in e)
        report_at = min(t for t, e, _ in records if "4 VALUE CHANGE" in e)
        self.assertLess(cr_at, report_at)
        self.assertGreaterEqual(report_at, self.started + limit - SLACK)
        # The request announcing the change 5 s after the answer, then
        # keep-alive rounds 3 s apart, all before the report.
        during = [t - self.started for t, _ in r.requests if t < report_at]
        self.assertGreaterEqual(len(during), 3, during)
        self.assertEqual(len(self.value_changes()), 1)


class Coturn(StunAgent):
    def test_classic_requests_answered(self):
        turnserver = shutil.which("turnserver")
        if turnserver is None:
            self.skipTest("turnserver is missing (Debian package coturn; scripts/deps.sh test)")
        port = free_port()
        p = subprocess.Popen([turnserver, "-n", "-S", "-L", HOST, "-p", str(port), "--no-tls", "--no-dtls",
                              "--no-cli", "--log-file", "stdout"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.terminate(), p.wait(10)))
        self.start_agent(server=HOST, server_port=port, keep_alive=1)
        change = self.wait_value_change()[0]
        self.assertEqual(change[ADDR_PARAM], "%s:%d" % (HOST, self.local_port))
        self.wait_for_log("binding confirmed\n", count=2)
        self.assertNotIn("Unknow attr!", self.log())


class RealNat(StunAgent):
    """The agent in a network namespace of its own behind this namespace,
    which masquerades (nftables) what it forwards towards a third namespace
    where stund and the ACS run.

    The masquerade filters by address and port: a datagram from outside
    reaches the agent through the binding only when it comes from the
    address and port the binding was made towards, the STUN server's. So
    the UDP connection requests are sent from stund's address and port, as
    an ACS beside its STUN server sends them."""

    INNER, GW_IN, GW_OUT, OUTER, OUTER2 = "10.88.0.2", "10.88.0.1", "10.99.0.1", "10.99.0.2", "10.99.0.3"

    def setUp(self):
        for tool in ("nft", "conntrack", "nsenter"):
            if shutil.which(tool) is None:
                self.skipTest("%s is missing (scripts/deps.sh test)" % tool)
        if not os.path.exists(STUND):
            self.skipTest("stund is missing (Debian package stun-server; scripts/deps.sh test)")
        self.inner = self.namespace()
        self.outer = self.namespace()
        run = self.run_checked
        run(["ip", "link", "add", "gwin", "type", "veth", "peer", "name", "qin"])
        run(["ip", "link", "set", "qin", "netns", str(self.inner.pid)])
        run(["ip", "link", "add", "gwout", "type", "veth", "peer", "name", "qout"])
        run(["ip", "link", "set", "qout", "netns", str(self.outer.pid)])
        run(["ip", "addr", "add", self.GW_IN + "/24", "dev", "gwin"])
        run(["ip", "addr", "add", self.GW_OUT + "/24", "dev", "gwout"])
        run(["ip", "link", "set", "gwin", "up"])
        run(["ip", "link", "set", "gwout", "up"])
        self.addCleanup(subprocess.run, ["ip", "link", "del", "gwin"], capture_output=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "gwout"], capture_output=True)
        for ns, dev, addrs in ((self.inner, "qin", [self.INNER]), (self.outer, "qout", [self.OUTER, self.OUTER2])):
            for a in addrs:
                run(self.inside(ns, ["ip", "addr", "add", a + "/24", "dev", dev]))
            run(self.inside(ns, ["ip", "link", "set", dev, "up"]))
            run(self.inside(ns, ["ip", "link", "set", "lo", "up"]))
        run(self.inside(self.inner, ["ip", "route", "add", "default", "via", self.GW_IN]))
        with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
            f.write("1\n")
        self.masquerade("")
        self.addCleanup(subprocess.run, ["nft", "delete", "table", "ip", "quillon_nat"], capture_output=True)

    def namespace(self):
        p = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        self.addCleanup(lambda: (p.kill(), p.wait(10)))
        deadline = time.monotonic() + 5
        while os.readlink("/proc/%d/ns/net" % p.pid) == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                self.skipTest("cannot make a network namespace")
            time.sleep(0.01)
        return p

    @staticmethod
    def inside(ns, cmd):
        return ["nsenter", "--net=/proc/%d/ns/net" % ns.pid] + cmd

    def run_checked(self, cmd, stdin=None):
        p = subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=20)
        if p.returncode != 0:
            self.skipTest("cannot build the NAT (%s): %s" % (" ".join(cmd), p.stderr.strip()))

    def masquerade(self, ports):
        subprocess.run(["nft", "delete", "table", "ip", "quillon_nat"], capture_output=True)
        rules = ("table ip quillon_nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                 '  oifname "gwout" meta l4proto udp masquerade %s\n  oifname "gwout" masquerade\n }\n}\n' % ports)
        self.run_checked(["nft", "-f", "-"], rules)

    def test_binding_connection_requests_and_mapping_change(self):
        port = free_port()
        stund = subprocess.Popen(self.inside(self.outer, [STUND, "-h", self.OUTER, "-a", self.OUTER2, "-p", str(port),
                                                          "-o", str(port + 1)]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (stund.terminate(), stund.wait(10)))
        self.start_agent(server=self.OUTER, server_port=port, keep_alive=1, notify_limit=1, user="", password="",
                         wrap=self.inside(self.inner, []), acs_host=self.OUTER, acs_netns=self.outer.pid)
        first = self.wait_value_change()[0]
        public, public_port = first[ADDR_PARAM].split(":")
        self.assertEqual(public, self.GW_OUT)
        self.assertEqual(first[NAT_PARAM], "1")
        # The Informs themselves came through the NAT.
        self.assertTrue(all(s["peer"].startswith(self.GW_OUT + ":") for s in self.acs.transcript()["sessions"]))

        def connection_request(ts, mid, address, n):
            in_namespace(self.outer.pid, lambda: send_udp_from((self.OUTER, port), address, udp_request(ts, mid)))
            self.wait_event(CR_EVENT, n)

        connection_request("1700000100", "1", (public, int(public_port)), 1)
        # A new mapping: another port range for the masquerade, the old
        # conntrack entry gone.
        self.masquerade("to :20000-20099")
        subprocess.run(["conntrack", "-D", "-p", "udp"], capture_output=True, timeout=20)
        second = self.wait_value_change(2)[1]
        public2, port2 = second[ADDR_PARAM].split(":")
        self.assertEqual(public2, self.GW_OUT)
        self.assertTrue(20000 <= int(port2) <= 20099, second)
        self.assertNotIn(NAT_PARAM, second)
        self.wait_for_log("public address %s:%s, NAT 1" % (public2, port2))
        # The new public address is the one that reaches the agent.
        connection_request("1700000200", "2", (public2, int(port2)), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
