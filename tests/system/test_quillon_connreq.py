#!/usr/bin/python3
"""The real quillon's local change channel (fed by quillon-notify and by raw
System V messages) and its HTTP connection request server (answered by curl,
wget and hand-made requests), with the reference device library and the
sample models under a temporary ROUTER_ROOT.

Run inside `unshare --net --ipc` (CTest does): the channel's fixed port 1234
and the message queues are then private to the test.

Environment (set by CTest): QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL,
NOTIFY_BIN.
"""
import ctypes
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "acs"))
sys.path.insert(0, HERE)
import acs  # noqa: E402  the scripted test ACS, serving default answers here
from agent_root import CDBTOOL, LIBBOARD, MODELS, QUILLON, SANITIZER_MARKS, make_agent_root, read_log  # noqa: E402

NOTIFY = os.environ.get("NOTIFY_BIN", "")

CR_USER = "acs-cr"
CR_PASSWORD = "Cr-Pw-Only-Here-7"
MS = "InternetGatewayDevice.ManagementServer."
PORT_MAPPING = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.PortMapping."


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def attri_record(name, noti):
    """One 332-byte attri.conf record."""
    return name.encode().ljust(256, b"\0") + struct.pack("=ii", 0, noti) + b"Subscriber".ljust(68, b"\0")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_request(nonce, user=CR_USER, password=CR_PASSWORD, realm="DigAuth", qop="auth", uri="/0",
                   method="GET"):
    """A GET of /0 answering the challenge, computed here with hashlib."""
    ha1 = md5("%s:%s:%s" % (user, realm, password))
    ha2 = md5("GET:%s" % uri) if qop != "auth-int" else md5("GET:%s:%s" % (uri, md5("")))
    response = md5("%s:%s:00000001:c0ffee01:%s:%s" % (ha1, nonce, qop, ha2))
    return ('%s /0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Digest username="%s", realm="%s", '
            'nonce="%s", uri="%s", cnonce="c0ffee01", nc=00000001, qop=%s, response="%s", algorithm=MD5\r\n\r\n'
            % (method, user, realm, nonce, uri, qop, response)).encode()


class Agent(unittest.TestCase):
    acs_host = "127.0.0.1"  # where the test ACS listens

    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False, timeout=10)

    def setUp(self):
        self.root, self.conf, self.env = make_agent_root("quillon-connreq-", LIBBOARD, MODELS)
        self.addCleanup(shutil.rmtree, self.root, True)
        # Interval active, Time passive, Enable off (its default).
        with open(self.conf + "attri.conf", "wb") as f:
            f.write(struct.pack("=i", 2) + attri_record(MS + "PeriodicInformInterval", 2)
                    + attri_record(MS + "PeriodicInformTime", 1))
        self.port = free_port()
        # Every session gets the default answers, so the agent never waits
        # for a retry.
        self.acs = acs.Acs([], host=self.acs_host).start()
        self.addCleanup(self.acs.stop)
        self.cdbtool('op\nid 300005\nwr "%s\nid 300011\nwr %d\nid 300012\nwr "%s\n'
                     'id 300013\nwr "%s\nq\n' % (self.acs.url, self.port, CR_USER, CR_PASSWORD))
        self.proc = subprocess.Popen([QUILLON, "-F", self.conf, "-M", "1", "-L", "4"], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop)
        self.wait_for_log("listen ok.\n")
        self.wait_for_log("connection request server listens on port %d\n" % self.port)

    def stop(self):
        # SIGTERM is an orderly stop, in whatever state the agent is.
        self.assertIsNone(self.proc.poll())
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate(timeout=30)
            self.fail("quillon did not stop on SIGTERM")
        self.assertEqual(self.proc.returncode, 0, err[-2000:])
        self.assertIn("stop on request\n", self.log())
        log = self.log()
        if os.environ.get("CONNREQ_TEST_DEBUG"):
            print(acs.format_transcript(self.acs.transcript()), file=sys.stderr)
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err)
        self.assertNotIn(CR_PASSWORD, log + out + err)

    def cdbtool(self, script):
        p = subprocess.run([CDBTOOL, "-b"], input=script, capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def log(self):

        return read_log(self.conf)

    def informs(self):
        """(event codes, parameter names) of every Inform the ACS got."""
        return [([c for c, _ in req["summary"].get("events", [])], [p[0] for p in req["summary"].get("params", [])])
                for req, _ in acs.inform_requests(self.acs.transcript())]

    def wait_informs(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.informs()
            if len(got) >= n:
                return got
            time.sleep(0.05)
        self.fail("%d Informs, expected %d: %s" % (len(self.informs()), n, self.informs()))

    def wait_for_log(self, text, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.fail("quillon ended with %s:\n%s" % (self.proc.returncode, self.log()[-2000:]))
            content = self.log()
            if content.count(text) >= count:
                return content
            time.sleep(0.05)
        self.fail("no %d x %r in the log:\n%s" % (count, text, self.log()[-3000:]))


class ChangeChannel(Agent):
    def notify(self, *words):
        p = subprocess.run([NOTIFY] + list(words), env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)

    def handled(self, n):
        """Waits until n messages have been handled, well or not."""
        return self.wait_for_log("Invoke process_mq() ", count=n)

    def test_value_changes_reach_the_acs_by_notification(self):
        self.wait_informs(1)  # the boot session
        url = MS + "ConnectionRequestURL"  # notification 2 in the sample model
        self.notify("2", url)
        log = self.handled(1)
        self.assertIn("Parameter's notification is 2.Agent will send this parameter to acs at once.\n", log)
        self.assertIn("node 0 is %s\n" % url, log)
        events, params = self.wait_informs(2)[1]
        self.assertIn("4 VALUE CHANGE", events)
        self.assertIn(url, params)
        # The reported change leaves the list once the agent has read the
        # InformResponse: wait for the end of that session.
        self.wait_for_log("session ends\n", count=2)

        # PeriodicInformTime is passive: recorded, no session of its own.
        self.notify("9", "1700000000")
        log = self.handled(2)
        self.assertIn("Parameter's notification is 1. Agent will send this parameter to acs in next inform.\n", log)
        self.assertIn("node 0 is %sPeriodicInformTime\n" % MS, log)
        self.notify("8", "1")  # PeriodicInformEnable: off
        log = self.handled(3)
        self.assertIn("Parameter's notification is 0.Agent willnot notify acs.\n", log)
        time.sleep(1)
        self.assertEqual(len(self.informs()), 2)
        self.assertEqual(log.count("post SEM_INFORM: inform at once\n"), 1)

        # PeriodicInformInterval is active: the passive change rides along.
        self.notify("5", "3600")
        events, params = self.wait_informs(3)[2]
        self.assertIn("4 VALUE CHANGE", events)
        self.assertIn(MS + "PeriodicInformInterval", params)
        self.assertIn(MS + "PeriodicInformTime", params)
        self.assertNotIn(MS + "PeriodicInformEnable", params)

        self.notify("1")
        self.assertIn("0 BOOTSTRAP", self.wait_informs(4)[3][0])
        self.assertEqual(self.handled(5).count("Invoke process_mq() success\n"), 5)

    def test_instances_and_logging(self):
        self.notify("6", PORT_MAPPING, "12")
        self.notify("6", PORT_MAPPING, "12")
        log = self.handled(2)
        self.assertEqual(log.count("Invoke process_mq() success\n"), 1)
        self.assertIn("Add object %s failed\n" % PORT_MAPPING, log)
        self.notify("2", PORT_MAPPING + "12.PortMappingEnabled")
        self.notify("7", PORT_MAPPING + "12.")
        self.notify("2", PORT_MAPPING + "12.PortMappingEnabled")
        log = self.handled(5)
        self.assertEqual(log.count("Invoke process_mq() success\n"), 3)
        self.assertIn("Not find %s12.PortMappingEnabled.\n" % PORT_MAPPING, log)

        # Level 3 drops the channel's trace lines until level 4 is back.
        self.notify("3", "3", "1", "0", "0")
        self.notify("2", MS + "ConnectionRequestURL")
        self.notify("3", "4", "1", "0", "0")
        log = self.wait_for_log("after modified parameter value\nlevel=4 ", count=1)
        self.assertEqual(log.count("text = 2 %sConnectionRequestURL\n" % MS), 0)
        self.assertEqual(log.count("Invoke process_mq() "), 6)  # two went unlogged
        self.notify("4", "5")
        self.handled(7)

    def test_bad_messages_are_dropped_and_the_channel_goes_on(self):
        libc = ctypes.CDLL(None, use_errno=True)
        key = libc.ftok((self.conf + "param.xml").encode(), 0xff)
        qid = libc.msgget(key, 0)
        self.assertGreaterEqual(qid, 0)

        def send(text):
            body = struct.pack("=l", 7) + text
            self.assertEqual(libc.msgsnd(qid, body, len(text), 0), 0, ctypes.get_errno())

        send(b"hello there\0")
        send(b"2 " + b"x" * 400)  # longer than the channel reads: cut, not stuck
        send(b"5\0")
        send(b"2 " + b" a" * 101 + b"\0")
        send(b"6 " + PORT_MAPPING.encode() + b"\0")
        log = self.handled(5)
        self.assertIn("Receive wrong MQ string.\n", log)
        self.assertEqual(log.count("Invoke process_mq() failed\n"), 5)
        self.notify("2", MS + "ConnectionRequestURL")
        log = self.handled(6)
        self.assertEqual(log.count("Invoke process_mq() success\n"), 1)
        self.assertIsNone(self.proc.poll())


class ConnectionRequests(Agent):
    def url(self):
        return "http://127.0.0.1:%d/0" % self.port

    def curl(self, user=CR_USER, password=CR_PASSWORD):
        p = subprocess.run(["curl", "-s", "-m", "20", "--digest", "-u", "%s:%s" % (user, password),
                            "-w", "\n%{http_code}", self.url()], capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout

    def raw(self, data, timeout=20):
        """Sends data, returns everything answered until the close."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            out = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return out.decode(errors="replace")
                out += chunk

    def challenge(self):
        """An error (which resets the failure count), then a plain GET,
        which is challenged at once; returns the nonce of the 401."""
        plain = b"GET /0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        self.assertEqual(self.raw(b"POST /0 HTTP/1.1\r\n\r\n"), "")
        answer = self.raw(plain)
        m = re.search(r'WWW-Authenticate: Digest realm="DigAuth", nonce="([A-Za-z0-9+/]{63})", algorithm=MD5, '
                      r'domain="/", qop="auth"\r\n', answer)
        self.assertTrue(answer.startswith("HTTP/1.1 401 Authorization Required\r\n"), answer)
        self.assertIsNotNone(m, answer)
        return m.group(1)

    def events(self):
        return self.log().count("event 6 CONNECTION REQUEST added, post SEM_INFORM\n")

    def test_curl_is_challenged_and_accepted(self):
        # Each curl run starts without credentials, is challenged and then
        # accepted. The boot Inform goes first, so each request gets an
        # Inform of its own (the session of one ends before the next).
        self.wait_informs(1)
        for n in range(2, 5):
            rc, out = self.curl()
            self.assertEqual((rc, out), (0, "Connection Request OK\n200"))
            self.wait_for_log("event 6 CONNECTION REQUEST added, post SEM_INFORM\n", count=n - 1)
            self.assertIn("6 CONNECTION REQUEST", self.wait_informs(n)[-1][0])
            self.wait_for_log("session ends\n", count=n)

    def test_wget_retries_into_success(self):
        self.wait_informs(1)  # the boot Inform, so the request gets its own
        p = subprocess.run(["wget", "-q", "-O", "-", "--tries=3", "--waitretry=0", "--timeout=20",
                            "--user=" + CR_USER, "--password=" + CR_PASSWORD, self.url()],
                           capture_output=True, text=True, timeout=90)
        self.assertEqual((p.returncode, p.stdout), (0, "Connection Request OK"), p.stderr)
        self.wait_for_log("event 6 CONNECTION REQUEST added, post SEM_INFORM\n")
        self.assertIn("6 CONNECTION REQUEST", self.wait_informs(2)[-1][0])

    def test_refusals(self):
        for what, password in (("wrong password", "guess"), ("right password, wrong user", CR_PASSWORD)):
            with self.subTest(what):
                user = CR_USER if what == "wrong password" else "intruder"
                rcs = [self.curl(user, password) for _ in range(2)]
                self.assertFalse(any(out.endswith("200") for _, out in rcs), rcs)
        nonce = self.challenge()
        old = nonce
        self.assertIn("200 OK", self.raw(digest_request(nonce)))
        nonce = self.challenge()
        self.assertNotEqual(old, nonce)
        cases = (
            ("stale nonce", digest_request(old)),
            ("qop auth-int", digest_request(nonce, qop="auth-int")),
            ("other realm", digest_request(nonce, realm="Other")),
        )
        for what, request in cases:
            with self.subTest(what):
                self.assertEqual(self.raw(request), "")  # first failure in a row: silent
                self.assertEqual(self.raw(b"POST /0 HTTP/1.1\r\n\r\n"), "")  # error: resets the count
        for what, request in (("POST", digest_request(nonce, method="POST")),
                              ("path /1", b"GET /1 HTTP/1.1\r\n\r\n")):
            with self.subTest(what):
                self.assertEqual(self.raw(request), "")
                self.assertEqual(self.raw(request), "")  # never a 401 for these
        self.assertIn("200 OK", self.raw(digest_request(nonce)))
        self.wait_for_log("event 6 CONNECTION REQUEST added, post SEM_INFORM\n", count=2)
        self.assertEqual(self.events(), 2)
        self.assertIn("NOT GET request.\n", self.log())

    def test_hostile_clients(self):
        # An idle client holds the server only until its read time-out.
        idle = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(idle.close)
        start = time.monotonic()
        self.assertTrue(self.raw(b"GET /0 HTTP/1.1\r\n\r\n", timeout=30).startswith("HTTP/1.1 401 "))
        self.assertEqual(idle.recv(10), b"")
        self.assertLess(time.monotonic() - start, 20)
        # Junk, and Authorization values far longer than their fields.
        self.assertEqual(self.raw(os.urandom(1024)), "")
        long_auth = ('GET /0 HTTP/1.1\r\nAuthorization: Digest username="%s", realm="%s", nonce="%s", '
                     'response="%s"\r\n\r\n' % ("u" * 300, "r" * 300, "n" * 300, "0" * 300)).encode()[:1024]
        self.raw(long_auth)
        # A bounded flood of connections that close at once or send junk.
        def flood(n):
            for i in range(n):
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                        if i % 2:
                            s.sendall(b"\xff" * 700)
                except OSError:
                    pass
        workers = [threading.Thread(target=flood, args=(25,)) for _ in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=120)
        self.assertIsNone(self.proc.poll())
        nonce = self.challenge()
        self.assertIn("Connection Request OK", self.raw(digest_request(nonce)))
        self.wait_for_log("event 6 CONNECTION REQUEST added, post SEM_INFORM\n")


class Ipv6(Agent):
    """The ACS at an IPv6 literal URL: sessions over IPv6, the connection
    request URL naming the address the ACS reached, and connection requests
    over IPv6 to the same server that takes IPv4."""
    acs_host = "::1"

    def curl(self, host, *options):
        p = subprocess.run(["curl", "-s", "-m", "20", "--digest", "-u", "%s:%s" % (CR_USER, CR_PASSWORD),
                            "-w", "\n%{http_code}"] + list(options) + ["http://%s:%d/0" % (host, self.port)],
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout

    def test_session_and_connection_requests_over_ipv6(self):
        self.assertTrue(self.acs.url.startswith("http://[::1]:"), self.acs.url)
        self.wait_informs(1)
        req, _ = acs.inform_requests(self.acs.transcript())[0]
        self.assertEqual([h for k, h in req["headers"] if k.lower() == "host"], ["[::1]"])
        params = {p[0]: p[1] for p in req["summary"]["params"]}
        self.assertEqual(params[MS + "ConnectionRequestURL"], "http://[::1]:%d/0" % self.port)
        self.wait_for_log("session ends\n")
        self.assertIn("connection request server takes IPv6 and IPv4\n", self.log())
        # Over IPv6, then over IPv4 to the same socket; each a session.
        for n, (host, option) in enumerate((("[::1]", "-6"), ("127.0.0.1", "-4")), start=2):
            with self.subTest(host):
                self.assertEqual(self.curl(host, option), (0, "Connection Request OK\n200"))
                self.assertIn("6 CONNECTION REQUEST", self.wait_informs(n)[-1][0])
                self.wait_for_log("session ends\n", count=n)


if __name__ == "__main__":
    unittest.main(verbosity=2)
