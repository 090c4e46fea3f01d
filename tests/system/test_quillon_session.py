#!/usr/bin/python3
"""CWMP sessions of the real quillon (reference device library, sample data
models) against the scripted test ACS, under a temporary ROUTER_ROOT.

Environment (set by CTest): QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL.
"""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "acs"))
sys.path.insert(0, HERE)
import acs  # noqa: E402
from agent_root import CDBTOOL, LIBBOARD, MODELS, QUILLON, SANITIZER_MARKS, make_agent_root, read_log  # noqa: E402

ACS_USER = "cpe-7781"
ACS_PASSWORD = "AcsPw-Ke29v"
# A failed session is retried after 5 to 10 seconds (first retry).
WAIT = 60


def raw_envelope(body, header='<cwmp:ID>acs-raw</cwmp:ID>'):
    return ('<?xml version="1.0"?>\n<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:cwmp="urn:dslforum-org:cwmp-1-0">\n  <soapenv:Header>%s</soapenv:Header>\n'
            '  <soapenv:Body>%s</soapenv:Body>\n</soapenv:Envelope>\n' % (header, body))


class Agent:
    """quillon in a temporary router root, pointed at an ACS."""

    def __init__(self, test, acs_url, periodic=(0, 300), extra_db=""):
        self.test = test
        self.root, self.conf, self.env = make_agent_root("quillon-session-", LIBBOARD, MODELS)
        test.addCleanup(shutil.rmtree, self.root, True)
        script = ('op\nid 300005\nwr "%s\nid 300006\nwr "%s\nid 300007\nwr "%s\n'
                  'id 300020\nwr %d@2\nid 300021\nwr %d\n%sq\n'
                  % (acs_url, ACS_USER, ACS_PASSWORD, periodic[0], periodic[1], extra_db))
        p = subprocess.run([CDBTOOL, "-b"], input=script, capture_output=True, text=True, env=self.env,
                           timeout=60)
        test.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.stderr_path = os.path.join(self.root, "stderr.txt")
        self.proc = None

    def start(self):
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen([QUILLON, "-F", self.conf, "-M", "1", "-L", "4"], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=err)
        self.test.addCleanup(self.kill)

    def log(self):

        return read_log(self.conf)

    def wait_for_log(self, text, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.test.assertIsNone(self.proc.poll(), "quillon ended")
            if text in self.log():
                return
            time.sleep(0.05)
        self.test.fail("no %r in the log:\n%s" % (text, self.log()[-3000:]))

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=30)

    def check_clean(self):
        with open(self.stderr_path, errors="replace") as f:
            err = f.read()
        for mark in SANITIZER_MARKS:
            self.test.assertNotIn(mark, err)
        for secret in (ACS_PASSWORD,):
            self.test.assertNotIn(secret, err + self.log())


class Sessions(unittest.TestCase):
    def run_script(self, script, periodic=(0, 300), timeout=WAIT, extra_db=""):
        server = acs.Acs(script).start()
        self.addCleanup(server.stop)
        agent = Agent(self, server.url, periodic, extra_db)
        agent.start()
        done = server.wait_done(timeout)
        self.assertTrue(done, "the ACS script did not finish:\n%s" % self.readable(server))
        self.assertIsNone(agent.proc.poll(), "quillon ended")
        self.assertEqual(server.failures, [], self.readable(server))
        agent.check_clean()
        return server, agent

    @staticmethod
    def readable(server):
        return "\n".join(acs.format_session(s) for s in server.transcript()["sessions"])

    @staticmethod
    def requests(server, index):
        return [x["request"] for x in server.transcript()["sessions"][index]["exchanges"]]

    def test_first_start_full_session(self):
        # BOOTSTRAP and BOOT in one Inform, in this order; the cookie set with
        # the InformResponse is echoed; GetRPCMethods arrives in three pieces
        # and is answered once; an unknown method gets 9000; 204 closes.
        vendor = raw_envelope("<cwmp:X_Vendor_Foo><Arg>1</Arg></cwmp:X_Vendor_Foo>")
        server, agent = self.run_script([[
            {"expect": "Inform", "events": ["0 BOOTSTRAP", "1 BOOT"], "id": "inform"},
            {"respond": "InformResponse", "max_envelopes": 1, "set_cookie": "sid=q81; Path=/"},
            {"expect": "empty"},
            {"send": "GetRPCMethods", "split": 3},
            {"expect": "GetRPCMethodsResponse"},
            {"send_raw": vendor},
            {"expect": "Fault", "id": "acs-raw", "fault_code": 9000,
             "fault_string": "X_Vendor_Foo Method not supported"},
            {"respond": 204},
            {"expect": "closing", "optional": True},
        ]])
        reqs = self.requests(server, 0)
        self.assertEqual(reqs[0]["summary"]["events"], [["0 BOOTSTRAP", ""], ["1 BOOT", ""]])
        rpc = reqs[2]["summary"]
        self.assertEqual(rpc["method"], "GetRPCMethodsResponse")
        self.assertEqual(rpc["args"]["MethodList"]["string"], [
            "GetRPCMethods", "SetParameterValues", "GetParameterValues", "GetParameterNames",
            "GetParameterAttributes", "SetParameterAttributes", "AddObject", "DeleteObject", "Reboot",
            "Download", "Upload", "FactoryReset", "ScheduleInform"])
        agent.wait_for_log("session ends")

    def test_events_stay_until_an_inform_response_accepts_them(self):
        # The ACS closes without answering; the retry carries the same events
        # and the empty POST follows even with HoldRequests.
        self.run_script([
            [{"expect": "Inform", "events": ["0 BOOTSTRAP", "1 BOOT"]}, {"close": True}],
            [{"expect": "Inform", "events": ["0 BOOTSTRAP", "1 BOOT"], "fields": {"RetryCount": 1}},
             {"respond": "InformResponse", "hold_requests": True},
             {"expect": "empty"},
             {"respond": 204},
             {"expect": "closing", "optional": True}],
        ])

    def test_acs_authentication(self):
        # The ACS verifies every Authorization header itself (RFC 2617). A
        # 401 that keeps the connection open is answered at once on it, with
        # the same Inform; a 401 with "Connection: close" brings a retry on a
        # new connection after the back-off, authenticated from the start.
        # With nonces tied to connections, the periodic session's stale
        # answer is refused and the new challenge answered on that connection.
        digest = {"auth": "digest", "user": ACS_USER, "password": ACS_PASSWORD, "realm": "quillon-acs"}
        basic = {"auth": "basic", "user": ACS_USER, "password": ACS_PASSWORD, "realm": "quillon-acs"}
        boot = {"expect": "Inform", "events_include": ["0 BOOTSTRAP", "1 BOOT"]}
        plain = {"expect": "Inform", "headers": {"Authorization": None}}
        rest = [{"respond": "InformResponse"}, {"expect": "empty"}, {"respond": 204},
                {"expect": "closing", "optional": True}]
        # (name, script, periodic settings, the agent retried after a back-off)
        cases = [
            ("digest, kept open", [[plain, digest, boot] + rest], (0, 300), False),
            ("basic, kept open", [[plain, basic, boot] + rest], (0, 300), False),
            ("digest, GenieACS's challenge (no opaque, qop list, nonce per connection) and cookie",
             [[plain, dict(digest, qop="auth,auth-int", opaque=None, nonce_per_connection=True), boot,
               {"respond": "InformResponse", "set_cookie": "session=5f3a9c0d17"}] + rest[1:],
              [{"expect": "Inform", "unauthorized": True}, {"expect": "Inform", "events_include": ["2 PERIODIC"]}]
              + rest], (1, 2), False),
            ("digest, closed", [[plain, dict(digest, close=True)], [boot] + rest], (0, 300), True),
            ("basic, closed", [[plain, dict(basic, close=True)], [boot] + rest], (0, 300), True),
        ]
        for name, script, periodic, retried in cases:
            with self.subTest(name):
                _, agent = self.run_script(script, periodic=periodic)
                agent.wait_for_log("session ends")
                self.assertEqual("retry 1 in" in agent.log(), retried)
                agent.kill()

    def test_connection_closed_after_200_resends_the_last_message(self):
        # "Connection: close" with the InformResponse, then the connection
        # drops: the next session begins with the empty POST again, no Inform.
        self.run_script([
            [{"expect": "Inform"}, {"respond": "InformResponse", "close": True}],
            [{"expect": "empty"}, {"respond": 204}, {"expect": "closing", "optional": True}],
        ])

    def test_garbage_bodies_end_the_session_and_the_agent_keeps_going(self):
        # Periodic informs every 2 seconds bring the next sessions; none of
        # these ends with a retry, and the boot events wait for an InformResponse.
        def one(answer):
            return [{"expect": "Inform"}, answer]
        _, agent = self.run_script([
            one({"raw_http": "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 14\r\n\r\n"
                             "not xml at all"}),
            one({"send_raw": "<html><body>no envelope</body></html>"}),
            one({"send_raw": raw_envelope("")}),
            one({"send_raw": "<a><b></a>"}),
            # 204 to the Inform: closing POST, the events stay, no retry.
            [{"expect": "Inform"}, {"respond": 204}, {"expect": "closing", "optional": True}],
            # Larger than one pool buffer.
            one({"send_raw": raw_envelope("<cwmp:X>%s</cwmp:X>" % ("x" * 600000))}),
            [{"expect": "Inform", "events_include": ["0 BOOTSTRAP", "1 BOOT", "2 PERIODIC"]},
             {"respond": "InformResponse"},
             {"expect": "empty"},
             {"respond": 204},
             {"expect": "closing", "optional": True}],
        ], periodic=(1, 2))
        log = agent.log()
        self.assertIn("Process method error\n", log)
        self.assertIn("XML FORMAT ERROR: Can't Find <?xml>\n", log)
        self.assertNotIn("retry 1 in", log)  # these failures are not retried

    def test_pending_reboot_is_reported_with_its_command_key(self):
        # A reboot asked for before the restart: "M Reboot" with its key.
        _, agent = self.run_script([
            [{"expect": "Inform", "events_include": [["M Reboot", "cmd-77"], "1 BOOT"]},
             {"respond": "InformResponse"},
             {"expect": "empty"},
             {"respond": 204},
             {"expect": "closing", "optional": True}],
        ], extra_db='id 300050\nwr "cmd-77\nid 300051\nwr 1\n')
        with open(agent.conf + "agent.conf") as f:
            self.assertEqual(f.read().split("\n")[12], "0")  # the flag is cleared

    def test_retry_request_faults_up_to_the_limit(self):
        # 8005 to the Inform: sent again with a rising RetryCount, and the
        # third fault ends the session.
        self.run_script([
            [{"expect": "Inform"},
             {"fault": 8005, "string": "Retry request"},
             {"expect": "Inform", "fields": {"RetryCount": 1}},
             {"fault": 8005, "string": "Retry request"},
             {"expect": "Inform", "fields": {"RetryCount": 2}},
             {"fault": 8005, "string": "Retry request"}],
        ])

    def test_inform_response_with_a_wrong_id_keeps_the_events(self):
        self.run_script([
            [{"expect": "Inform"}, {"respond": "InformResponse", "id": "not-the-inform"}],
            [{"expect": "Inform", "events_include": ["0 BOOTSTRAP", "1 BOOT"]},
             {"respond": "InformResponse"},
             {"expect": "empty"},
             {"respond": 204},
             {"expect": "closing", "optional": True}],
        ], periodic=(1, 2))

    def test_deep_and_large_requests(self):
        deep = raw_envelope("<cwmp:X_Deep>%s%s</cwmp:X_Deep>" % ("<a>" * 10000, "</a>" * 10000))
        # The whole HTTP message still fits one 500000-byte buffer.
        big = raw_envelope("<cwmp:X_Big><Text>%s</Text></cwmp:X_Big>" % ("y" * 489000))
        self.run_script([
            [{"expect": "Inform"},
             {"respond": "InformResponse"},
             {"expect": "empty"},
             {"send_raw": deep},
             {"expect": "Fault", "id": "acs-raw", "fault_code": 9000,
              "fault_string": "X_Deep Method not supported"},
             {"send_raw": big},
             {"expect": "Fault", "id": "acs-raw", "fault_code": 9000,
              "fault_string": "X_Big Method not supported"},
             {"respond": 204},
             {"expect": "closing", "optional": True}],
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
