#!/usr/bin/python3
"""Start-up of the real quillon binary under a temporary ROUTER_ROOT.

Environment (set by CTest): QUILLON_BIN, BOARD_OK, BOARD_NOSYM, BOARD_FAIL,
CFGDB_PUT (database helper), QUILLON_FIXTURES (param.xml fixtures).
"""
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

QUILLON = os.environ.get("QUILLON_BIN", "")
FIXTURES = os.environ.get("QUILLON_FIXTURES", "")
CFGDB_PUT = os.environ.get("CFGDB_PUT", "")

ACS_PASSWORD = "AcsPw-Zq81x"
CR_PASSWORD = "CrPw-Lm55t"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")


class Root:
    """A temporary router root with the agent's directories and database."""

    def __init__(self, board="BOARD_OK"):
        self.path = tempfile.mkdtemp(prefix="quillon-startup-")
        self.conf = os.path.join(self.path, "etc/Quillon/conf") + "/"
        os.makedirs(self.conf)
        os.makedirs(os.path.join(self.path, "etc/Quillon/diagnostics"))
        os.makedirs(os.path.join(self.path, "lib"))
        for name in ("param.xml", "param_tr181.xml"):
            shutil.copy(os.path.join(FIXTURES, name), self.conf + name)
        if board:
            os.symlink(os.environ[board], os.path.join(self.path, "lib/libboard.so"))
        self.env = dict(os.environ, ROUTER_ROOT=self.path)

    def db(self, *args):
        out = subprocess.run([CFGDB_PUT, *args], env=self.env, capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise AssertionError("cfgdb_put %s: %s" % (args, out.stderr))
        return out.stdout.strip()

    def file(self, name):
        with open(self.conf + name, "rb") as f:
            return f.read()

    def run_to_exit(self, *args):
        return subprocess.run([QUILLON, *args], env=self.env, capture_output=True, text=True, timeout=60)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class StartupFailures(unittest.TestCase):
    def setUp(self):
        self.root = Root()

    def tearDown(self):
        self.root.cleanup()

    def assertClean(self, proc):
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, proc.stderr)

    def test_directory_and_option_errors(self):
        conf = self.root.conf
        cases = [
            ((), "the path of configure file directory should be /dir/.\n"),
            (("-F", conf[:-1]), "the path of configure file directory should be /dir/.\n"),
            (("-F", conf + "missing/"), "can not open directory: %smissing/\n" % conf),
            (("-F", conf, "-P", conf[:-1]), "the path of log file directory should be /dir/.\n"),
            (("-F", conf, "-P", conf + "missing/"), "can not open directory: %smissing/\n" % conf),
            (("-F", conf, "-L"), "Option requires a argument\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.root.run_to_exit(*args)
                self.assertEqual(proc.returncode, 255)
                self.assertIn(message, proc.stdout)
                self.assertClean(proc)

    def _log_after_failure(self, board):
        root = Root(board)
        try:
            proc = root.run_to_exit("-F", root.conf, "-M", "1")
            self.assertEqual(proc.returncode, 255)
            self.assertClean(proc)
            return root.file("cpe.log").decode()
        finally:
            root.cleanup()

    def test_device_library_failures(self):
        log = self._log_after_failure(None)
        self.assertIn("libboard.so: cannot open shared object file", log)
        self.assertIn("Initialize global variables failed\n", log)

        log = self._log_after_failure("BOARD_FAIL")
        self.assertIn("Initialize cfgdb failed\n", log)
        self.assertIn("Initialize global variables failed\n", log)

        log = self._log_after_failure("BOARD_NOSYM")
        self.assertIn("undefined symbol: init_cfgdb", log)
        self.assertIn("Initialize cfgdb failed\n", log)

    def test_task_file_with_count_zero_stops_start_up(self):
        with open(self.root.conf + "tasklist_conf.conf", "wb") as f:
            f.write(b"\0\0\0\0")
        proc = self.root.run_to_exit("-F", self.root.conf, "-M", "1")
        self.assertEqual(proc.returncode, 255)
        self.assertIn("Initialize for unfinished task failed\n", self.root.file("cpe.log").decode())


class GoodStart(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.logdir = os.path.join(self.root.path, "logs") + "/"
        os.makedirs(self.logdir)
        self.root.db("0x300005", "str", "http://192.0.2.1:7547/acs")
        self.root.db("0x300006", "str", "acs-user")
        self.root.db("0x300007", "str", ACS_PASSWORD)
        self.root.db("0x300012", "str", "cr-user")
        self.root.db("0x300013", "str", CR_PASSWORD)
        self.root.db("0x300011", "int", "7547")
        self.root.db("0x300002", "int", "0")
        self.root.db("0x300029", "int", "1")  # one PortMapping instance at start-up
        self.root.db("0x300050", "str", "abc")  # a Reboot RPC before this start
        self.root.db("0x300051", "int", "1")
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [QUILLON, "-F", self.root.conf, "-P", self.logdir, "-M", "2", "-L", "4"],
            env=self.root.env, stdout=self.out, stderr=self.err)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        self.out.close()
        self.err.close()
        self.root.cleanup()

    def wait_for_log(self, text, timeout=30):
        log = os.path.join(self.logdir, "cpe.log")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.assertIsNone(self.proc.poll(), "quillon ended early")
            if os.path.exists(log):
                with open(log, "rb") as f:
                    if text.encode() in f.read():
                        return
            time.sleep(0.1)
        self.fail("no %r in cpe.log within %d s" % (text, timeout))

    def test_files_threads_and_no_secret_in_output(self):
        # The event loop has taken the boot post: start-up is complete.
        self.wait_for_log("start a session with the ACS")
        self.assertIsNone(self.proc.poll())

        lines = self.root.file("agent.conf").decode().split("\n")
        self.assertEqual(len(lines), 14)  # 13 lines, each ending in a newline
        self.assertEqual(lines[:13], [
            "http://192.0.2.1:7547/acs", "acs-user", ACS_PASSWORD, "0", "0", "2013-04-24T13:10:11", "",
            "7547", "cr-user", CR_PASSWORD, "3", "abc", "1"])  # "M Reboot" queued; the flag stays until
        # an InformResponse accepts the event (no ACS answers here)
        self.assertEqual(stat.S_IMODE(os.stat(self.root.conf + "agent.conf").st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.root.conf + "stun.conf").st_mode), 0o600)
        self.assertEqual(self.root.file("fr.conf"), b"0\n")
        self.assertEqual(len(self.root.file("stun.conf").decode().split("\n")), 15)
        with open(os.path.join(self.root.path, "etc/Quillon/diagnostics/http_dldiag.info")) as f:
            self.assertEqual(f.readline(), "None\n")
        with open(os.path.join(self.root.path, "etc/Quillon/diagnostics/udpechodiag.info")) as f:
            self.assertEqual(f.read().split("\n")[:3], ["0", "", "1500"])
        self.assertFalse(os.path.exists(self.root.conf + "cpe.log"))  # -P moved the log
        self.assertEqual(self.root.db("0x300029", "get-int"), "0")  # the request was served
        self.assertEqual(self.root.db("0x300051", "get-int"), "1")
        with open(os.path.join(self.logdir, "cpe.log")) as f:
            self.assertIn("add object 1 success!\n", f.read())

        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        self.out.seek(0)
        self.err.seek(0)
        with open(os.path.join(self.logdir, "cpe.log"), "rb") as f:
            outputs = [f.read(), self.out.read(), self.err.read()]
        for data in outputs:
            for secret in (ACS_PASSWORD, CR_PASSWORD):
                self.assertNotIn(secret.encode(), data)
            for mark in SANITIZER_MARKS:
                self.assertNotIn(mark.encode(), data)


if __name__ == "__main__":
    unittest.main()
