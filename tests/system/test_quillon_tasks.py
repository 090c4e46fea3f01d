#!/usr/bin/python3
"""Reboot, FactoryReset, ScheduleInform and the tasks that run after a session
(a reboot asked for by a setter, a TR-143 diagnostic against a real lighttpd),
with the real quillon, the reference device library and the sample models,
under the simulated router's init (platform/board/router_init.py), which
power-cycles the router when the library reboots it: the agent is killed, the
volatile store cleared and the agent started again.

Run inside `unshare --net --ipc` (CTest does). Environment (set by CTest):
QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL, ROUTER_INIT.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "acs"))
sys.path.insert(0, HERE)
import acs  # noqa: E402
from agent_root import CDBTOOL, LIBBOARD, MODELS, QUILLON, SANITIZER_MARKS, make_agent_root  # noqa: E402

sys.path.insert(0, os.path.dirname(os.environ.get("ROUTER_INIT", "")))
from router_init import RouterInit  # noqa: E402

IGD = "InternetGatewayDevice."
SSID = IGD + "LANDevice.1.WLANConfiguration.1.SSID"
LAN_ADDRESS = IGD + "LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress"
DIAG = IGD + "DownloadDiagnostics."
WAIT = 60
LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"


def raw_envelope(body):
    return ('<?xml version="1.0"?>\n<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:cwmp="urn:dslforum-org:cwmp-1-0">\n  <soapenv:Header><cwmp:ID>acs-raw</cwmp:ID>'
            '</soapenv:Header>\n  <soapenv:Body>%s</soapenv:Body>\n</soapenv:Envelope>\n' % body)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def boot_session(events, *steps):
    """A session that begins with an Inform carrying exactly these events
    and ends with 204 and the closing POST."""
    return ([{"expect": "Inform", "events": events}, {"respond": "InformResponse"}, {"expect": "empty"}]
            + list(steps) + [{"respond": 204}, {"expect": "closing", "optional": True}])


class Router(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False, timeout=10)

    def start(self, script):
        """Starts the ACS with the script and the router with its init."""
        self.server = acs.Acs(script).start()
        self.addCleanup(self.server.stop)
        self.root, self.conf, self.env = make_agent_root("quillon-tasks-", LIBBOARD, MODELS)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.cdbtool('op\nid 300005\nwr "%s\nid 300011\nwr %d\nq\n' % (self.server.url, free_port()))
        self.prepare_root()
        self.init = RouterInit(self.root, [QUILLON, "-F", self.conf, "-M", "1", "-L", "4"], self.env).start()
        self.addCleanup(self.stop)

    def prepare_root(self):
        """Files a test puts into the router root before the start."""

    def stop(self):
        rc = self.init.stop()
        err = self.init.stderr_text()
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err)
        self.assertEqual(rc, 0, "no orderly stop on SIGTERM:\n" + err[-2000:])

    def cdbtool(self, script):
        p = subprocess.run([CDBTOOL, "-b"], input=script, capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def read_key(self, key):
        """The value line cdbtool prints for one key."""
        return self.cdbtool("op\nid %x\nrd\nq\n" % key)

    def finish(self, timeout=WAIT):
        done = self.server.wait_done(timeout)
        readable = "\n".join(acs.format_session(s) for s in self.server.transcript()["sessions"])
        self.assertTrue(done, "the ACS script did not finish:\n" + readable)
        self.assertEqual(self.server.failures, [], readable)

    def agent_conf(self):
        with open(self.conf + "agent.conf") as f:
            return f.read().split("\n")

    def response_params(self, session, method="GetParameterValuesResponse"):
        """Name -> value of the first message of that method in a session."""
        for ex in self.server.transcript()["sessions"][session]["exchanges"]:
            summary = ex["request"].get("summary") or {}
            if summary.get("method") == method:
                return dict((p[0], p[1]) for p in summary.get("params", []))
        self.fail("no %s in session %d" % (method, session))

    def informs(self):
        return [(req["arrived"], req["summary"].get("events", []))
                for req, _ in acs.inform_requests(self.server.transcript())]


class Reboots(Router):
    def test_reboot_reports_its_command_key_after_the_restart(self):
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Reboot", "args": {"CommandKey": "abc"}}, {"expect": "RebootResponse"}),
            boot_session([["1 BOOT", ""], ["M Reboot", "abc"]]),
        ])
        self.init.wait_boots(2)
        self.finish()
        # The reboot happened once, after the session; the volatile store
        # went with it ("reboot" was written to a status key before the
        # power cycle), the settings stayed.
        self.assertEqual(self.init.boots, 2)
        self.assertNotIn("reboot", self.read_key(0x80310000))
        lines = self.agent_conf()
        self.assertEqual(lines[11], "abc")
        self.assertEqual(lines[12], "0")  # cleared once the Inform was answered
        self.assertIn("\nabc\n", self.read_key(0x300050))

    def test_factory_reset_reports_bootstrap_and_keeps_the_management_server(self):
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "SetParameterValues",
                          "args": {"ParameterList": [[SSID, "changed-by-acs", "xsd:string"]], "ParameterKey": "k"}},
                         {"expect": "SetParameterValuesResponse", "fields": {"Status": "0"}},
                         {"send": "FactoryReset"}, {"expect": "FactoryResetResponse"}),
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "GetParameterValues", "args": {"ParameterNames": [SSID]}},
                         {"expect": "GetParameterValuesResponse"}),
        ])
        self.init.wait_boots(2)
        self.finish()
        self.assertNotEqual(self.response_params(1)[SSID], "changed-by-acs")
        with open(self.conf + "fr.conf", "rb") as f:
            self.assertEqual(f.read(1), b"0")  # back to 0 once the BOOTSTRAP Inform was answered

    def test_a_setter_that_needs_a_reboot_reboots_after_the_session(self):
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "SetParameterValues",
                          "args": {"ParameterList": [[LAN_ADDRESS, "192.168.7.1", "xsd:string"]],
                                   "ParameterKey": "r"}},
                         {"expect": "SetParameterValuesResponse", "fields": {"Status": "1"}}),
            boot_session([["1 BOOT", ""]],
                         {"send": "GetParameterValues", "args": {"ParameterNames": [LAN_ADDRESS]}},
                         {"expect": "GetParameterValuesResponse", "params": {LAN_ADDRESS: "192.168.7.1"}}),
        ])
        self.init.wait_boots(2)
        self.finish()


class ScheduleInform(Router):
    def test_schedule_inform_and_its_bad_arguments(self):
        bad = [{"DelaySeconds": "-1", "CommandKey": "x"}, {"DelaySeconds": "1.5", "CommandKey": "x"},
               {"DelaySeconds": "", "CommandKey": "x"}, {"DelaySeconds": "9" * 40, "CommandKey": "x"},
               {"DelaySeconds": "4294967296", "CommandKey": "x"}]
        steps = [{"send": "ScheduleInform", "args": {"DelaySeconds": 1, "CommandKey": "k1"}},
                 {"expect": "ScheduleInformResponse"},
                 {"send": "ScheduleInform", "args": {"DelaySeconds": 4, "CommandKey": "k" * 10000}},
                 {"expect": "ScheduleInformResponse"}]
        for args in bad:
            steps += [{"send": "ScheduleInform", "args": args}, {"expect": "Fault", "fault_code": 9003}]
        steps += [{"send_raw": raw_envelope("<cwmp:ScheduleInform><DelaySeconds>1</DelaySeconds>"
                                            "</cwmp:ScheduleInform>")},
                  {"expect": "Fault", "fault_code": 9003}]
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]], *steps),
            boot_session([["3 SCHEDULED", ""], ["M ScheduleInform", "k1"]]),
            boot_session([["3 SCHEDULED", ""], ["M ScheduleInform", "k" * 32]]),
        ])
        self.finish()
        first, second, third = [t for t, _ in self.informs()]
        # Scheduled from the first session: about 1 s and 4 s after it.
        self.assertGreater(second - first, 0.9)
        self.assertGreater(third - first, 3.9)
        self.assertEqual(self.init.boots, 1)


@unittest.skipUnless(os.path.exists(LIGHTTPD), "lighttpd not installed (package lighttpd)")
class Diagnostics(Router):
    def test_download_diagnostic_against_lighttpd(self):
        www = tempfile.mkdtemp(prefix="quillon-diag-www-")
        self.addCleanup(shutil.rmtree, www, True)
        size = 300000
        with open(os.path.join(www, "file.bin"), "wb") as f:
            f.write(os.urandom(size))
        port = free_port()
        conf = os.path.join(www, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n' % (www, port))
        httpd = subprocess.Popen([LIGHTTPD, "-D", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(httpd.wait, 30)
        self.addCleanup(httpd.terminate)
        url = "http://127.0.0.1:%d/file.bin" % port
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "SetParameterValues",
                          "args": {"ParameterList": [[DIAG + "DownloadURL", url, "xsd:string"],
                                                     [DIAG + "DiagnosticsState", "Requested", "xsd:string"]],
                                   "ParameterKey": "d"}},
                         {"expect": "SetParameterValuesResponse", "fields": {"Status": "0"}}),
            boot_session([["8 DIAGNOSTICS COMPLETE", ""]],
                         {"send": "GetParameterValues", "args": {"ParameterNames": [DIAG]}},
                         {"expect": "GetParameterValuesResponse",
                          "params": {DIAG + "DiagnosticsState": "Completed", DIAG + "DownloadURL": url,
                                     DIAG + "TestBytesReceived": str(size)}}),
        ])
        self.finish()
        params = self.response_params(1)
        self.assertGreaterEqual(int(params[DIAG + "TotalBytesReceived"]), size)
        self.assertLessEqual(params[DIAG + "BOMTime"], params[DIAG + "EOMTime"])
        self.assertTrue(params[DIAG + "BOMTime"].startswith(time.strftime("%Y-", time.gmtime())))
        self.assertEqual(self.init.boots, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
