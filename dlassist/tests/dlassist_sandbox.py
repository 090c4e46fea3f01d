"""Shared sandbox of the dlassist system tests: a temporary ROUTER_ROOT with
its storage tree and database, the program runner, and database seeding and
dumping through cdbtool's feed and dump files."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

KEY_DL_TYPE = 0x801F0250
KEY_DL_INFO = 0x801F0251
KEY_DL_ACTION = 0x801F0254

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def wait_for(predicate, timeout=15.0, what="condition"):
    """Polls predicate until it holds; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def slurp(path):
    with open(path) as f:
        return f.read()


def process_gone(pid):
    """True when pid no longer runs (gone, or a zombie nobody reaped yet)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return True
    return state in ("Z", "X")


class Sandbox(unittest.TestCase):
    DLASSIST = None
    CDBTOOL = None

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="dlassist-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.root = os.path.join(self.top, "root")
        self.base = os.path.join(self.root, "var/usb/C/.dlas")
        os.makedirs(os.path.join(self.root, "usr/sbin"))
        self.env = dict(os.environ, ROUTER_ROOT=self.root)
        self.env.pop("FAKE_WGET", None)
        self.addCleanup(self.kill_downloaders)

    def kill_downloaders(self):
        """Stops every downloader the tests started, by its recorded id."""
        try:
            with open(os.path.join(self.root, "wget.pids")) as f:
                pids = [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def install_downloader(self, script):
        path = os.path.join(self.root, "usr/sbin/wget")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)

    def run_dlassist(self, *options, env=None, check=True):
        p = subprocess.run([self.DLASSIST, *options], capture_output=True, text=True,
                           env=dict(self.env, **(env or {})), cwd=self.top, timeout=120)
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, p.stderr)
        if check:
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p

    # Database through cdbtool.

    def cdbtool(self, script):
        p = subprocess.run([self.CDBTOOL, "-b"], input=script, capture_output=True, text=True,
                           env=self.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def seed(self, values):
        """Writes {key: bytes or int} into the database."""
        feed = os.path.join(self.top, "feed.txt")
        with open(feed, "w") as f:
            f.write("# cdbtool 1.1.0.141\n")
            for key, value in values.items():
                if isinstance(value, int):
                    value = value.to_bytes(4, "little", signed=True)
                elif isinstance(value, str):
                    value = value.encode() + b"\0"
                f.write("%08X%4X %s\n" % (key, len(value), value.hex().upper()))
            f.write("#EOF %d\n" % len(values))
        out = self.cdbtool("op\nfd %s\nq\n" % feed)
        self.assertIn("feed=%d" % len(values), out)

    def dump(self):
        """The whole database as {key: bytes}."""
        path = os.path.join(self.top, "dump.txt")
        self.cdbtool("op\ndp %s\nq\n" % path)
        values = {}
        with open(path) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                values[int(line[0:8], 16)] = bytes.fromhex(line[13:].strip())
        return values

    def db_int(self, key):
        return int.from_bytes(self.dump()[key], "little", signed=True)

    # Storage tree. Lists and job files hold the router's own paths
    # (/var/usb/C/.dlas/...); host() gives where one lies in the sandbox.

    BASE = "/var/usb/C/.dlas"

    def host(self, path):
        return self.root + path

    def path(self, rel):
        return os.path.join(self.base, rel)

    def job(self, name, kind="http_dl", ext=".dlh"):
        return os.path.join(self.BASE, kind, name + ext)

    def make_job(self, name, *lines, kind="http_dl", ext=".dlh", status=None):
        job = self.job(name, kind, ext)
        os.makedirs(os.path.dirname(self.host(job)), exist_ok=True)
        with open(self.host(job), "w") as f:
            f.write("".join(line + "\n" for line in lines))
        if status is not None:
            self.write(os.path.join("log", os.path.basename(job)), status)
        return job

    def write(self, rel, text):
        path = self.path(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def write_list(self, name, jobs):
        self.write(name, "".join(j + "\n" for j in jobs))

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()

    def read_list(self, name):
        try:
            return self.read(name).splitlines()
        except FileNotFoundError:
            return None

    def status(self, job):
        return self.read(os.path.join("log", os.path.basename(job)))

    def calls(self, count, timeout=15.0):
        """The argument lists of the first count downloader runs."""
        path = os.path.join(self.root, "wget.calls")

        def ready():
            try:
                with open(path) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                return None
            return lines if len(lines) >= count else None

        return [json.loads(line) for line in wait_for(ready, timeout, "%d downloader runs" % count)]
