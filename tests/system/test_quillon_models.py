#!/usr/bin/python3
"""The real quillon with the reference device library and the sample data
models (etc/param.xml, etc/param_tr181.xml) under a temporary ROUTER_ROOT.

Environment (set by CTest): QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL.
"""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_root import CDBTOOL, LIBBOARD, MODELS, QUILLON, SANITIZER_MARKS, make_agent_root  # noqa: E402



class SampleModels(unittest.TestCase):
    def setUp(self):
        self.root, self.conf, self.env = make_agent_root("quillon-models-", LIBBOARD, MODELS)
        self.addCleanup(shutil.rmtree, self.root, True)

    def cdbtool(self, script):
        p = subprocess.run([CDBTOOL, "-b"], input=script, capture_output=True, text=True,
                           env=self.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def wait_for_log(self, proc, text, timeout=60):
        deadline = time.monotonic() + timeout
        log = os.path.join(self.conf, "cpe.log")
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                self.fail("quillon ended with %s" % proc.returncode)
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    content = f.read()
                if text in content:
                    return content
            time.sleep(0.05)
        self.fail("no %r in the log" % text)

    def test_starts_with_the_sample_models_and_keeps_running(self):
        # Settings the agent copies into agent.conf, passwords among them.
        self.cdbtool('op\nid 300005\nwr "http://127.0.0.1:9/acs\nid 300006\nwr "cpe\n'
                     'id 300007\nwr "Sample-AcsPw-1\nid 300013\nwr "Sample-CrPw-2\nq\n')
        proc = subprocess.Popen([QUILLON, "-F", self.conf, "-M", "1", "-L", "4"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            log = self.wait_for_log(proc, "start a session with the ACS")
            self.assertIsNone(proc.poll())
        finally:
            proc.send_signal(signal.SIGKILL)
            out, err = proc.communicate(timeout=30)
        # Both trees were built and start-up went through; the ACS at port 9
        # refuses, which only schedules a retry.
        for fault in ("initialize object tree failed", "Initialize global variables failed"):
            self.assertNotIn(fault, log)
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err)
        for secret in ("Sample-AcsPw-1", "Sample-CrPw-2"):
            self.assertNotIn(secret, log + out + err)
        with open(self.conf + "agent.conf") as f:
            lines = f.read().split("\n")
        self.assertEqual(len(lines), 14)  # 13 lines and the final newline
        self.assertEqual(lines[0], "http://127.0.0.1:9/acs")
        self.assertEqual(lines[5], "2013-04-24T13:10:11")
        self.assertEqual(lines[7], "7547")  # the device library's default port
        self.assertEqual(lines[10], "3")
        self.assertEqual(os.stat(self.conf + "agent.conf").st_mode & 0o777, 0o600)
        # The device's instances were created in both trees at start-up.
        self.assertIn("add object 1 success!", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
