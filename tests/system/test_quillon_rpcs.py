#!/usr/bin/python3
"""The parameter RPCs end to end: the real quillon with the reference device
library and the sample models, driven by the test ACS across both trees.

Environment (set by CTest): QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL.
"""
import os
import shutil
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "acs"))
sys.path.insert(0, HERE)
import acs  # noqa: E402
from agent_root import CDBTOOL, LIBBOARD, MODELS, QUILLON, SANITIZER_MARKS, make_agent_root  # noqa: E402

WAIT = 90

NTP181 = "Device.Time.NTPServer1"
NTP098 = "InternetGatewayDevice.Time.NTPServer2"
# Both trees reach the same device setting.
NTP098_SAME = "InternetGatewayDevice.Time.NTPServer1"
PORT_MAPPING = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.PortMapping."


class ParameterRpcs(unittest.TestCase):
    def setUp(self):
        self.root, self.conf, self.env = make_agent_root("quillon-rpcs-", LIBBOARD, MODELS)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.proc = None
        self.stderr_path = os.path.join(self.root, "stderr.txt")

    def run_agent_with(self, script):
        """Runs the agent against a fresh test ACS until the script is done;
        the agent is stopped afterwards."""
        server = acs.Acs(script).start()
        self.addCleanup(server.stop)
        p = subprocess.run([CDBTOOL, "-b"], input='op\nid 300005\nwr "%s\nq\n' % server.url,
                           capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(self.stderr_path, "a") as err:
            self.proc = subprocess.Popen([QUILLON, "-F", self.conf, "-M", "1", "-L", "4"], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=err)
        try:
            done = server.wait_done(WAIT)
            readable = "\n".join(acs.format_session(s) for s in server.transcript()["sessions"])
            self.assertTrue(done, "the ACS script did not finish:\n" + readable)
            self.assertIsNone(self.proc.poll(), "quillon ended")
            self.assertEqual(server.failures, [], readable)
        finally:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=30)
        with open(self.stderr_path, errors="replace") as f:
            err = f.read()
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err)
        return server

    def test_read_write_list_watch_and_instances_across_both_trees(self):
        self.run_agent_with([[
            {"expect": "Inform", "events_include": ["1 BOOT"]},
            {"respond": "InformResponse", "max_envelopes": 1},
            {"expect": "empty"},
            # A write to each tree, read back from the device.
            {"send": "SetParameterValues", "args": {
                "ParameterList": [[NTP181, "ntp1.example.org", "string"],
                                  [NTP098, "ntp2.example.org", "string"]],
                "ParameterKey": "key-1"}},
            {"expect": "SetParameterValuesResponse", "fields": {"Status": "0"}},
            {"send": "GetParameterValues", "args": {"ParameterNames": [NTP181, NTP098, NTP098_SAME]}},
            {"expect": "GetParameterValuesResponse",
             "params": {NTP181: "ntp1.example.org", NTP098: "ntp2.example.org",
                        NTP098_SAME: "ntp1.example.org"}},
            # One bad name: the whole request fails and nothing is written.
            {"send": "SetParameterValues", "args": {
                "ParameterList": [[NTP181, "changed.example.org", "string"],
                                  ["Device.Time.NoSuchParameter", "x", "string"]],
                "ParameterKey": "key-2"}},
            {"expect": "Fault", "fault_code": 9003},
            {"send": "GetParameterValues", "args": {"ParameterNames": [NTP181]}},
            {"expect": "GetParameterValuesResponse", "params": {NTP181: "ntp1.example.org"}},
            # Names of one level; the parameter is writable.
            {"send": "GetParameterNames", "args": {"ParameterPath": "Device.Time.", "NextLevel": True}},
            {"expect": "GetParameterNamesResponse", "params": {NTP181: "1"}},
            # Watch it: active notification.
            {"send": "SetParameterAttributes", "args": {"ParameterList": [
                {"Name": NTP181, "NotificationChange": True, "Notification": 2}]}},
            {"expect": "SetParameterAttributesResponse"},
            {"send": "GetParameterAttributes", "args": {"ParameterNames": [NTP181]}},
            {"expect": "GetParameterAttributesResponse", "params": {NTP181: "2"}},
            # An instance comes and goes.
            {"send": "AddObject", "args": {"ObjectName": PORT_MAPPING, "ParameterKey": "key-3"}},
            {"expect": "AddObjectResponse", "fields": {"InstanceNumber": "1", "Status": "0"}},
            {"send": "GetParameterNames", "args": {"ParameterPath": PORT_MAPPING, "NextLevel": True}},
            {"expect": "GetParameterNamesResponse", "params": {PORT_MAPPING + "1.": None}},
            {"send": "DeleteObject", "args": {"ObjectName": PORT_MAPPING + "1.", "ParameterKey": "key-4"}},
            {"expect": "DeleteObjectResponse", "fields": {"Status": "0"}},
            {"send": "GetParameterValues", "args": {"ParameterNames": [PORT_MAPPING + "1.Description"]}},
            {"expect": "Fault", "fault_code": 9005},
            {"respond": 204},
            {"expect": "closing", "optional": True},
        ]])
        # After a restart the attribute comes back from attri.conf and the
        # written value from the device.
        self.run_agent_with([[
            {"expect": "Inform", "events_include": ["1 BOOT"]},
            {"respond": "InformResponse", "max_envelopes": 1},
            {"expect": "empty"},
            {"send": "GetParameterAttributes", "args": {"ParameterNames": [NTP181]}},
            {"expect": "GetParameterAttributesResponse", "params": {NTP181: "2"}},
            {"send": "GetParameterValues", "args": {"ParameterNames": [NTP181]}},
            {"expect": "GetParameterValuesResponse", "params": {NTP181: "ntp1.example.org"}},
            {"respond": 204},
            {"expect": "closing", "optional": True},
        ]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
