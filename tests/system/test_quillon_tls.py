#!/usr/bin/python3
"""The real quillon against the test ACS over https, with certificates made
by the test (openssl command line): a full session with Digest and the
session resumed on the next connection; certificates refused for each
reason; names checked for host names and addresses; a client certificate.

Environment (set by CTest): QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL.
"""
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "acs"))
sys.path.insert(0, HERE)
import acs  # noqa: E402
import tls_certs  # noqa: E402
from test_quillon_session import ACS_PASSWORD, ACS_USER, Agent  # noqa: E402

DIGEST = {"auth": "digest", "user": ACS_USER, "password": ACS_PASSWORD, "realm": "quillon-acs"}
PLAIN = {"expect": "Inform", "headers": {"Authorization": None}}
REST = [{"respond": "InformResponse", "set_cookie": "sid=t1; Path=/"}, {"expect": "empty"},
        {"respond": 204}, {"expect": "closing", "optional": True}]


@unittest.skipIf(tls_certs.OPENSSL is None, "no openssl command")

def ipv6_loopback():
    """True when ::1 can be bound here."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False

class Https(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quillon-tls-")
        cls.pki = tls_certs.Pki(os.path.join(cls.dir, "ca"))
        cls.good = cls.pki.leaf()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def agent(self, server, host="localhost", ca=None, db=""):
        """The agent pointed at server by host; the CA bundle is the data
        model's ca_cert file (conf/ca.pem) unless the settings name one."""
        url = server.url.replace("127.0.0.1", host)
        agent = Agent(self, url, (1, 3), db)
        if ca is not False:
            shutil.copy(ca or self.pki.ca, agent.conf + "ca.pem")
        agent.start()
        return agent

    def test_session_with_digest_and_resumption(self):
        # A full handshake, Digest over it and the cookie; the next periodic
        # session resumes the TLS session.
        server = acs.Acs([[PLAIN, DIGEST, {"expect": "Inform", "events_include": ["1 BOOT"]}] + REST,
                          [{"expect": "Inform", "events_include": ["2 PERIODIC"]}] + REST],
                         tls=tls_certs.server_context(*self.good)).start()
        self.addCleanup(server.stop)
        agent = self.agent(server)
        self.assertTrue(server.wait_done(60), self.readable(server))
        self.assertEqual(server.failures, [], self.readable(server))
        sessions = server.transcript()["sessions"]
        self.assertFalse(sessions[0]["tls_resumed"])
        self.assertTrue(sessions[1]["tls_resumed"])
        agent.wait_for_log("session resumed")
        self.assertIn("TLS: TLSv1.2 with localhost:", agent.log())
        agent.check_clean()

    def test_refused_certificates(self):
        # Each is refused with one line naming the reason, retried as a
        # failed connection; the agent keeps running.
        other = tls_certs.Pki(os.path.join(self.dir, "other"), "Other CA")
        client_ca = tls_certs.Pki(os.path.join(self.dir, "clients"), "Client CA")
        cases = [
            ("expired", self.pki.leaf(start="20200101000000Z", end="20200201000000Z"), "localhost", None,
             "refused: expired"),
            ("not yet valid", self.pki.leaf(start="20400101000000Z", end="20400201000000Z"), "localhost", None,
             "refused: not yet valid"),
            ("wrong host name", self.pki.leaf(cn="acs.example", san="DNS:acs.example"), "localhost", None,
             "refused: name mismatch"),
            ("unknown CA", other.leaf(), "localhost", None, "refused: unknown issuer"),
            ("self-signed", self.pki.self_signed(), "localhost", None, "refused: self-signed"),
            ("address not among the names", self.pki.leaf(san="DNS:localhost"), "127.0.0.1", None,
             "refused: name mismatch"),
            ("client certificate missing", self.good, "localhost", client_ca.ca, "client certificate required"),
        ]
        for name, (key, cert), host, client, reason in cases:
            with self.subTest(name):
                server = acs.Acs([[{"expect": "Inform"}] + REST],
                                 tls=tls_certs.server_context(key, cert, client)).start()
                self.addCleanup(server.stop)
                agent = self.agent(server, host)
                agent.wait_for_log(reason)
                agent.wait_for_log("retry 1 in")
                lines = [x for x in agent.log().splitlines() if "TLS:" in x and "refused" in x]
                self.assertEqual(len(lines), 1, lines)
                self.assertEqual(server.transcript()["sessions"], [])
                self.assertIsNone(agent.proc.poll())
                agent.check_clean()
                agent.kill()

    def test_accepted_names_and_client_certificate(self):
        # Addresses match the IP-address names; a client certificate named
        # by the settings is accepted by a server that requires it; a CA
        # bundle named by the settings replaces the data model's.
        client_ca = tls_certs.Pki(os.path.join(self.dir, "clients2"), "Client CA")
        ckey, ccert = client_ca.leaf(cn="cpe-7781", san=None, client=True)
        cases = [
            ("IPv4 address", "127.0.0.1", None, ""),
            ("IPv6 address", "::1", None, ""),
            ("client certificate", "localhost", client_ca.ca,
             'id 300061\nwr "/etc/tls/client.pem\nid 300062\nwr "/etc/tls/client.key\n'),
            ("CA bundle setting", "localhost", None, 'id 300060\nwr "/etc/tls/bundle.pem\n'),
        ]
        for name, host, client, db in cases:
            with self.subTest(name):
                if host == "::1" and not ipv6_loopback():
                    self.skipTest("no IPv6 loopback on this machine")
                # An address listens on itself (the URL then carries it, an
                # IPv6 one in brackets); a name reaches the server at 127.0.0.1.
                listen = host if host in ("127.0.0.1", "::1") else "127.0.0.1"
                server = acs.Acs([[{"expect": "Inform"}] + REST], host=listen,
                                 tls=tls_certs.server_context(*self.good, client)).start()
                self.addCleanup(server.stop)
                url = server.url if listen == host else server.url.replace("127.0.0.1", host)
                agent = Agent(self, url, (0, 300), db)
                tls_dir = os.path.join(agent.root, "etc/tls")
                os.makedirs(tls_dir)
                shutil.copy(ccert, os.path.join(tls_dir, "client.pem"))
                shutil.copy(ckey, os.path.join(tls_dir, "client.key"))
                if "300060" in db:
                    shutil.copy(self.pki.ca, os.path.join(tls_dir, "bundle.pem"))
                else:
                    shutil.copy(self.pki.ca, agent.conf + "ca.pem")
                agent.start()
                self.assertTrue(server.wait_done(60), self.readable(server) + agent.log()[-2000:])
                self.assertEqual(server.failures, [], self.readable(server))
                agent.check_clean()
                agent.kill()

    def test_bad_settings_are_reported_and_the_agent_runs_on(self):
        # A CA bundle cut short, a missing bundle, an unreadable client key:
        # one line at start-up, sessions fail and are retried.
        with open(self.pki.ca) as f:
            pem = f.read()
        cases = [
            ("truncated bundle", pem[:len(pem) // 2], "", "CA bundle"),
            ("missing bundle", None, "", "CA bundle"),
            ("unreadable client key", pem,
             'id 300061\nwr "/etc/tls/bundle.pem\nid 300062\nwr "/etc/tls/none.key\n', "client key"),
        ]
        for name, bundle, db, what in cases:
            with self.subTest(name):
                server = acs.Acs([[{"expect": "Inform"}] + REST], tls=tls_certs.server_context(*self.good)).start()
                self.addCleanup(server.stop)
                agent = Agent(self, server.url.replace("127.0.0.1", "localhost"), (0, 300),
                              'id 300060\nwr "/etc/tls/bundle.pem\n' + db)
                tls_dir = os.path.join(agent.root, "etc/tls")
                os.makedirs(tls_dir)
                if bundle is not None:
                    with open(os.path.join(tls_dir, "bundle.pem"), "w") as f:
                        f.write(bundle)
                agent.start()
                agent.wait_for_log("TLS: " + what)
                agent.wait_for_log("retry 1 in")
                time.sleep(0.5)
                self.assertIsNone(agent.proc.poll())
                self.assertEqual(server.transcript()["sessions"], [])
                agent.check_clean()
                agent.kill()

    def test_broken_connection_mid_session(self):
        # After the handshake the server sends a record that fails its
        # check, or resets the connection: the session ends as on any broken
        # connection and is retried; the agent keeps running.
        ctx = tls_certs.server_context(*self.good)
        for name, logged in (("garbage record", "TLS: receive failed"), ("reset", "sock_recv() failure")):
            with self.subTest(name):
                listener = socket.create_server(("127.0.0.1", 0))
                self.addCleanup(listener.close)

                def serve():
                    conn, _ = listener.accept()
                    with ctx.wrap_socket(conn, server_side=True) as tls:
                        tls.recv(1000)  # the start of the Inform
                        raw = socket.socket(fileno=os.dup(tls.fileno()))
                        if name == "reset":
                            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        else:
                            raw.sendall(b"\x17\x03\x03\x00\x30" + os.urandom(48))
                            time.sleep(1)
                    raw.close()

                threading.Thread(target=serve, daemon=True).start()
                agent = Agent(self, "https://localhost:%d/acs" % listener.getsockname()[1], (0, 300))
                shutil.copy(self.pki.ca, agent.conf + "ca.pem")
                agent.start()
                agent.wait_for_log("retry 1 in")
                self.assertIn(logged, agent.log())
                time.sleep(0.5)
                self.assertIsNone(agent.proc.poll())
                agent.check_clean()
                agent.kill()

    @staticmethod
    def readable(server):
        return "\n".join(acs.format_session(s) for s in server.transcript()["sessions"])


if __name__ == "__main__":
    unittest.main()
