#!/usr/bin/python3
"""System tests of the real modemwatch daemon against the fake modem.

Each test runs under its own temporary ROUTER_ROOT with its own database,
fake modem and recording stand-ins for the outside commands first on PATH
(the real reboot is never reachable). The test process becomes a child
subreaper, so the detached daemon is its child and its exit status is seen.
Run inside a private IPC namespace (unshare --ipc): the System V queues a
daemon leaves behind are checked with ipcs.

Environment (set by CTest): MODEMWATCH_BIN, CDBTOOL, FAKE_MODEM_DIR,
ROUTER_SHARED_DIR.
"""

import ctypes
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

MODEMWATCH = os.environ.get("MODEMWATCH_BIN", "")
CDBTOOL = os.environ.get("CDBTOOL", "")
# The byte order of the daemon's integers (its database values, records and
# request datagrams): the target's in a cross build, else this machine's.
ORDER = {"big": ">", "little": "<"}.get(os.environ.get("ROUTER_BYTE_ORDER", ""), "=")
FAKE_MODEM_DIR = os.environ.get("FAKE_MODEM_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakemodem")
sys.path.insert(0, FAKE_MODEM_DIR)
from fake_modem import FakeModem  # noqa: E402

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
STAND_INS = ("wmc_tools", "modem", "rmmod", "modprobe", "Qmi_set", "hotplug", "usblist", "reboot",
             "lsmod")

# keys
VENDOR, PRODUCT, MODEM_TYPE, LINK, LINK2 = 0x80550040, 0x80550050, 0x80550060, 0x80550070, 0x80550080
MAP_LEVEL, MAP_PORT, MAPPED_USB, MAPPING_STATUS = 0x001E2240, 0x001E2250, 0x801E5010, 0x801E5020
SIM_STATUS, PACKET_REG, SMS_COUNT, SMS_CAPACITY = 0x801E3C01, 0x801E1901, 0x801E2401, 0x801E2601
AT_NO_LIMIT, OPERATOR_NAME, NETWORK_TYPE = 0x8002F006, 0x80550190, 0x805501A0

ITEMS_PLAIN = ["ATE1\\r", 'AT+CPMS="SM","SM","SM"\\r']
ITEMS_CNMI = ITEMS_PLAIN + ["AT+CNMI=2,1\\r"]
ITEMS_REG = ITEMS_CNMI + ["AT+CREG=1\\r", "AT+CGREG=1\\r"]


def setUpModule():
    if not (MODEMWATCH and CDBTOOL and os.path.exists(os.path.join(FAKE_MODEM_DIR, "fake_modem.py"))):
        raise unittest.SkipTest("MODEMWATCH_BIN, CDBTOOL and FAKE_MODEM_DIR must be set")
    if os.readlink("/proc/self/ns/ipc") == os.readlink("/proc/%d/ns/ipc" % os.getppid()):
        raise unittest.SkipTest("run inside a private IPC namespace (unshare --ipc)")
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise unittest.SkipTest("cannot become a child subreaper")


def queue_keys():
    out = subprocess.run(["ipcs", "-q"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.startswith("0x")]


def request(device, command, timeout_s=0, timeout_us=300000, pid=4242, fd=9):
    return struct.pack(ORDER + "iiii32s128s", pid, fd, timeout_s, timeout_us, device.encode(),
                       command.encode())


class Daemon(unittest.TestCase):
    """One temporary router with one fake modem on USB port u = 0."""

    U = 0
    DIVISOR = 20

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="mwsys.")
        for d in ("tmp", "var/run", "var/config", "dev", "bin"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for name in STAND_INS:
            path = os.path.join(self.root, "bin", name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s/commands.log"\nexit 0\n' % (name, self.root))
            os.chmod(path, 0o755)
        self.env = dict(os.environ, ROUTER_ROOT=self.root,
                        PATH=os.path.join(self.root, "bin") + ":" + os.environ.get("PATH", ""),
                        MODEMWATCH_TIME_DIVISOR=str(self.DIVISOR))
        self.modem = None
        self.daemons = []
        self.clients = []

    def tearDown(self):
        for pid in self.daemons:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.reap(pid, 5)
        for s in self.clients:
            s.close()
        if self.modem:
            self.modem.stop()
        # A killed daemon's queues would be seen by the next test.
        subprocess.run(["ipcrm", "--all=msg"], capture_output=True)
        out = self.output()
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, out)
        shutil.rmtree(self.root, ignore_errors=True)

    # -- database --------------------------------------------------------
    def cdb(self, script):
        p = subprocess.run([CDBTOOL, "-b"], input="op\n" + script + "q\n", capture_output=True,
                           text=True, env=self.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def set_keys(self, keys):
        script = ""
        for key, value in keys.items():
            if isinstance(value, str):
                script += "id %x\nwr \"%s\n" % (key, value)
            else:
                script += "id %x\nwr %d\n" % (key, value)
        self.cdb(script)

    def read_key(self, key):
        """The key's bytes, or None when missing."""
        out = self.cdb("id %x\nrd\n" % key).splitlines()
        for k, line in enumerate(out):
            if line.startswith("read="):
                n = int(line[5:])
                if n < 0:
                    return None
                return bytes(int(t, 16) for t in out[k + 1].split()[:n])
        return None

    def read_int(self, key):
        b = self.read_key(key)
        return None if b is None else struct.unpack(ORDER + "i", b[:4])[0]

    def read_str(self, key):
        b = self.read_key(key)
        return None if b is None else b.split(b"\0")[0].decode()

    # -- modem and daemon -----------------------------------------------
    def start_modem(self, vendor, product, family="3gpp", ports=None, **extra):
        config = {"vendor": "%04x" % vendor, "product": "%04x" % product, "family": family,
                  "ports": ports or {"ttyUSB0": "data", "ttyUSB2": "at"}}
        config.update(extra)
        self.modem = FakeModem(self.root, config).start()
        return self.modem

    def configure(self, vendor, product, modem_type=0, link="ttyUSB0", link2="ttyUSB2", sim=1, i=0):
        u = self.U
        self.set_keys({VENDOR + u: vendor, PRODUCT + u: product, MODEM_TYPE + u: modem_type,
                       LINK + u: link, LINK2 + u: link2, MAPPED_USB + i: u,
                       MAP_LEVEL + i: 1 if i else 0, MAP_PORT + i: 1 if i else 0,
                       SIM_STATUS + i: sim})

    def output(self):
        try:
            with open(os.path.join(self.root, "daemon.out"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def run_modemwatch(self, *args, timeout=60):
        with open(os.path.join(self.root, "daemon.out"), "ab") as out:
            p = subprocess.Popen([MODEMWATCH] + list(args), env=self.env, stdout=out,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            return p.wait(timeout=timeout)

    def pid_path(self, u=None):
        return os.path.join(self.root, "var/run/modemwatch_%d.pid" % (self.U if u is None else u))

    def start_daemon(self):
        """Starts modemwatch -i U and returns the detached daemon's pid."""
        self.assertEqual(self.run_modemwatch("-i", str(self.U)), 0, self.output())
        pid = self.wait_for(self.daemon_pid, "the daemon's pid file", 30)
        self.daemons.append(pid)
        return pid

    def daemon_pid(self):
        try:
            with open(self.pid_path()) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        if not text.isdigit():
            return None
        pid = int(text)
        try:
            with open("/proc/%d/comm" % pid) as f:
                return pid if f.read().strip() == "modemwatch" else None
        except FileNotFoundError:
            return None

    def wait_for(self, check, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            v = check()
            if v:
                return v
            time.sleep(0.02)
        self.fail("timed out waiting for %s\n%s" % (what, self.output()[-3000:]))

    def reap(self, pid, timeout=60):
        """The exit status of the daemon pid (its parent is this process)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                got, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                return None
            if got == pid:
                if pid in self.daemons:
                    self.daemons.remove(pid)
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        return "running"

    def ready_path(self):
        return os.path.join(self.root, "tmp/ntfyd_ready_%d" % self.U)

    def wait_ready(self):
        self.wait_for(lambda: os.path.exists(self.ready_path()), "the ready file")

    def commands(self, port="ttyUSB2"):
        return self.modem.commands(port)

    def terminate(self, pid):
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.reap(pid), 15, self.output()[-3000:])
        self.assert_clean()

    def assert_clean(self, i=0):
        for path in (self.pid_path(), os.path.join(self.root, "tmp/socket-s%d" % self.U),
                     self.ready_path(), os.path.join(self.root, "var/sms_%d" % i)):
            self.assertFalse(os.path.lexists(path), path)
        self.assertEqual(queue_keys(), [], "a queue was left behind")
        self.assertIn("Modemwatch terminated! ", self.output())

    def client(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(os.path.join(self.root, "tmp", "client-%d" % len(self.clients)))
        s.settimeout(10)
        self.clients.append(s)
        return s

    def ask(self, s, device, command, timeout_us=300000):
        s.sendto(request(device, command, 0, timeout_us),
                 os.path.join(self.root, "tmp/socket-s%d" % self.U))
        return s.recv(65536)


class StartUp(Daemon):
    def check_class(self, vendor, product, family, items):
        self.start_modem(vendor, product, family, cpms=[4, 40])
        self.configure(vendor, product)
        pid = self.start_daemon()
        self.wait_ready()
        with open(self.ready_path()) as f:
            self.assertEqual(f.read(), "1")
        cmds = self.commands()
        # The initial command set: after its SIM check, exactly the items of
        # the card's class, each once, in order.
        if items:
            first = cmds.index(items[0])
            self.assertEqual(cmds[first - 1], "AT+CPIN?\\r", cmds)
            self.assertEqual(cmds[first:first + len(items)], items, cmds)
            for item in items:
                self.assertEqual(cmds.count(item), 1, cmds)
            self.assertEqual(self.read_int(SMS_COUNT), 4)
            self.assertEqual(self.read_int(SMS_CAPACITY), 40)
        else:
            for item in ITEMS_REG:
                self.assertNotIn(item, cmds)
            self.assertEqual(self.read_int(PACKET_REG), 1)
        self.assertEqual(self.read_int(MAPPING_STATUS), 1)
        with open(os.path.join(self.root, "var/sms_0/sim_lock")) as f:
            self.assertEqual(f.read(), "1")
        with open(self.pid_path()) as f:
            self.assertEqual(f.read(), str(pid))
        sock = os.path.join(self.root, "tmp/socket-s0")
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
        self.assertEqual(queue_keys(), ["0x00001275"])
        out = self.output()
        self.assertIn("ModemWatch started for USB[0]", out)
        self.assertIn("All initial tasks are done", out)
        self.assertNotIn("init_urc() retry", out)
        self.terminate(pid)
        self.assertEqual(self.read_int(MAPPING_STATUS), 0)

    def test_plain_3gpp_card(self):
        self.check_class(0x12D1, 0x1001, "3gpp", ITEMS_PLAIN)

    def test_qualcomm_05c6_9025(self):
        self.check_class(0x05C6, 0x9025, "qualcomm", ITEMS_REG)

    def test_card_of_the_cnmi_class(self):
        self.check_class(0x04CC, 0x231F, "3gpp", ITEMS_CNMI)

    def test_cdma2000_card(self):
        self.check_class(0x19D2, 0xFFED, "cdma2000", [])

    def test_ate1_error_leaves_the_item_undone_and_the_loop_goes_on(self):
        self.start_modem(0x12D1, 0x1001, answers={"ATE1": "\r\nERROR\r\n"})
        self.configure(0x12D1, 0x1001)
        pid = self.start_daemon()
        self.wait_ready()
        cmds = self.commands()
        self.assertEqual(cmds.count("ATE1\\r"), 4, cmds)
        self.assertEqual(cmds.count(ITEMS_PLAIN[1]), 1, cmds)
        out = self.output()
        for run in (1, 2, 3):
            self.assertIn("init_urc() retry [%d]" % run, out)
        self.assertNotIn("init_urc() retry [4]", out)
        self.assertIn("All initial tasks are done", out)
        self.terminate(pid)

    def test_phone_support_opens_the_second_queue(self):
        self.start_modem(0x12D1, 0x1001)
        self.configure(0x12D1, 0x1001)
        self.set_keys({0x00800012: 1})
        pid = self.start_daemon()
        self.wait_ready()
        self.assertEqual(sorted(queue_keys()), ["0x00000668", "0x00001275"])
        self.terminate(pid)

    def test_refusals_before_the_main_loop(self):
        cases = [
            ("vid & pid", {VENDOR: 0, PRODUCT: 0}, "For USB[0], vid & pid is NULL, please check it"),
            ("one id", {VENDOR: 0x12D1, PRODUCT: 0},
             "For USB[0], can't find protdctID & vendorID, please check it."),
            ("empty link", {LINK2: ""}, "For USB[0], some modem link is NULL, please check it."),
            ("link with a path", {LINK2: "../etc/passwd"},
             "For USB[0], some modem link is NULL, please check it."),
            ("no slot", dict([(MAP_LEVEL + i, 1) for i in range(8)] + [(MAP_PORT + i, 1) for i in range(8)]
                             + [(MAPPED_USB + i, 5) for i in range(8)]),
             "For USB[0], no 3G slot is mapped to it"),
        ]
        self.start_modem(0x12D1, 0x1001)
        for name, keys, message in cases:
            with self.subTest(name):
                self.configure(0x12D1, 0x1001)
                self.set_keys(keys)
                self.assertEqual(self.run_modemwatch("-i", "0"), 0)
                pid = self.wait_for(self.lone_child, "the daemon to end", 30)
                self.assertEqual(pid[1], 1, self.output()[-2000:])
                self.assertIn(message, self.output())
                self.assertFalse(os.path.exists(self.pid_path()))
                self.assertFalse(os.path.exists(os.path.join(self.root, "tmp/socket-s0")))
                self.assertEqual(self.read_int(MAPPING_STATUS), None)

    def lone_child(self):
        """(pid, exit status) of a daemon that ended, or None."""
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return None
        return (pid, os.waitstatus_to_exitcode(status)) if pid else None

    def test_command_line(self):
        self.assertEqual(self.run_modemwatch("-x"), 1)
        self.assertIn("usage: modemwatch -i index  please try again !", self.output())
        for bad in ("16", "-1", "x", "1x", ""):
            with self.subTest(bad):
                self.assertEqual(self.run_modemwatch("-i", bad), 1)
        self.assertIn("Invalid value for modemwatch -i, range 0~15 ", self.output())

    def test_single_port_modems(self):
        # Type 12 (network interface for data): polled normally.
        self.start_modem(0x12D1, 0x1001, ports={"ttyUSB2": "data+at"})
        self.configure(0x12D1, 0x1001, modem_type=12, link="ttyUSB2")
        pid = self.start_daemon()
        self.wait_ready()
        self.assertIn("The module is using NDIS driver", self.output())
        self.terminate(pid)
        # Type 1: initialised once, then the daemon ends.
        self.configure(0x12D1, 0x1001, modem_type=1, link="ttyUSB2")
        self.assertEqual(self.run_modemwatch("-i", "0"), 0)
        done = self.wait_for(self.lone_child, "the single-port daemon to end", 30)
        self.assertEqual(done[1], 0)
        self.assertIn("Same ttyUSB link, using for Dial-Up. initial_3g_modem...", self.output())
        self.assertEqual(self.read_int(MAPPING_STATUS), 1)
        self.assertFalse(os.path.exists(self.ready_path()))
        self.assertFalse(os.path.exists(self.pid_path()))


class Instances(Daemon):
    def test_second_instance_refuses_and_leaves_the_first(self):
        self.start_modem(0x12D1, 0x1001)
        self.configure(0x12D1, 0x1001)
        pid = self.start_daemon()
        self.wait_ready()
        self.assertEqual(self.run_modemwatch("-i", "0"), 1)
        self.assertIn("pid < 1 , exit!!", self.output())
        with open(self.pid_path()) as f:
            self.assertEqual(f.read(), str(pid))
        self.assertEqual(self.reap(pid, 0.2), "running")
        s = self.client()
        self.assertIn(b"OK", self.ask(s, "/dev/ttyUSB2", "AT\r"))
        self.terminate(pid)

    def test_stale_pid_file_does_not_block(self):
        self.start_modem(0x12D1, 0x1001)
        self.configure(0x12D1, 0x1001)
        with open(self.pid_path(), "w") as f:
            f.write("1")
        pid = self.start_daemon()
        self.assertNotEqual(pid, 1)
        self.terminate(pid)

    def test_broadcast_signals_only_live_daemons(self):
        # No pid files: nothing happens.
        self.assertEqual(self.run_modemwatch(), 0)
        # Stale and hostile pid files: init, 0, -1, and a live process that
        # is not a modemwatch (SIGUSR1 would end it).
        bystander = subprocess.Popen(["sleep", "60"])
        try:
            for u, text in ((3, "1"), (4, "0"), (5, "-1"), (6, str(bystander.pid))):
                with open(self.pid_path(u), "w") as f:
                    f.write(text)
            self.start_modem(0x12D1, 0x1001)
            self.configure(0x12D1, 0x1001)
            pid = self.start_daemon()
            self.wait_ready()
            self.assertEqual(self.run_modemwatch(), 0)
            self.wait_for(lambda: "update signal receive!!" in self.output(), "the refresh")
            self.assertIsNone(bystander.poll(), "a process that is no modemwatch was signalled")
            self.terminate(pid)
        finally:
            bystander.kill()
            bystander.wait()


class Requests(Daemon):
    def test_request_server(self):
        self.start_modem(0x12D1, 0x1001, answers={"AT+QUIET": None})
        self.configure(0x12D1, 0x1001)
        pid = self.start_daemon()
        self.wait_ready()
        s = self.client()
        self.assertEqual(self.ask(s, "/dev/ttyUSB2", "AT+CSQ\r"), b"AT+CSQ\r\r\n+CSQ: 18,99\r\n\r\nOK\r\n")
        timeout = b"_AT_ERROR_TO_\0"
        too_many = b"_AT_ERROR_TOO_MANY_TIME_\0"
        for k in range(11):
            self.assertEqual(self.ask(s, "/dev/ttyUSB0", "AT+QUIET\r", 20000), b"AT+QUIET\r", k)
        # The data port echoes: a silent command still answers its echo. The
        # AT port made silent gives the time-out tokens.
        self.modem.set(silent=True)
        for k in range(11):
            self.assertEqual(self.ask(s, "/dev/ttyUSB2", "AT\r", 20000), timeout, k)
        self.assertEqual(self.ask(s, "/dev/ttyUSB2", "AT\r", 20000), too_many)
        self.set_keys({AT_NO_LIMIT: 1})
        self.assertEqual(self.ask(s, "/dev/ttyUSB2", "AT\r", 20000), timeout)
        self.set_keys({AT_NO_LIMIT: 0})
        self.assertEqual(self.ask(s, "/dev/ttyUSB2", "AT\r", 20000), too_many)
        self.modem.set(silent=False)
        self.assertIn(b"OK", self.ask(s, "/dev/ttyUSB2", "AT\r"))
        self.modem.set(silent=True)
        self.assertEqual(self.ask(s, "/dev/ttyUSB2", "AT\r", 20000), timeout)
        # Another device is refused with a token and never opened.
        self.modem.set(silent=False)
        self.assertEqual(self.ask(s, "/dev/ttyS0", "AT\r"), timeout)
        self.assertIn(b"OK", self.ask(s, "/dev/ttyUSB2", "AT\r"))
        # A short datagram: what it does not carry is zero (no device).
        s.sendto(b"\x01\x00\x00\x00", os.path.join(self.root, "tmp/socket-s0"))
        self.assertEqual(s.recv(100), timeout)
        self.assertIn("===== modemwatch receive =====", self.output())
        self.terminate(pid)

    def check_serves_requests_only(self, modem, keys):
        # The daemon only serves requests: no initial commands, no ready file,
        # no queue.
        self.start_modem(0x12D1, 0x1001, **modem)
        self.configure(0x12D1, 0x1001, sim=0)
        if keys:
            self.set_keys(keys)
        pid = self.start_daemon()
        s = self.client()
        self.wait_for(lambda: "SIM card not insert or PIN code error, still running modemwatch"
                      in self.output(), "serving only", 120)
        self.assertIn(b"OK", self.ask(s, "/dev/ttyUSB2", "AT\r"))
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.ready_path()))
        self.assertNotIn("ATE1\\r", self.commands())
        self.assertEqual(queue_keys(), [])
        self.terminate(pid)

    def test_sim_not_usable_serves_requests_only(self):
        self.check_serves_requests_only({"sim": {"state": "absent"}}, {})

    def test_operator_locked_sim_serves_requests_only(self):
        # The SIM itself is usable (status 1), but its IMSI matches no allowed
        # MCC/MNC pair.
        self.check_serves_requests_only(
            {"imsi": "262019876543210"},
            {0x001E2300: 1, 0x001E2310 + 5: "466", 0x001E2410 + 5: "92"})
        self.assertEqual(self.read_int(0x801E1600), 1)
        self.assertEqual(self.read_int(0x801E3C01), 1)


class Signals(Daemon):
    DIVISOR = 4

    def test_two_refreshes_within_3_s_give_one_query(self):
        self.start_modem(0x12D1, 0x1001)
        self.configure(0x12D1, 0x1001)
        pid = self.start_daemon()
        self.wait_ready()
        self.wait_quiet()
        time.sleep(1.0)  # 4 s of the daemon's time since the first query ended
        os.kill(pid, signal.SIGUSR1)
        self.wait_for(lambda: "start updating info ..." in self.output(), "the refresh")
        last = self.wait_quiet()
        os.kill(pid, signal.SIGUSR1)
        self.wait_for(lambda: self.output().count("update signal receive!!") == 2, "the second signal")
        time.sleep(0.3)
        self.assertEqual(self.output().count("start updating info ..."), 1)
        self.assertEqual(len(self.commands()), last)
        self.terminate(pid)

    def wait_quiet(self):
        """Waits until the AT port got no command for 0.2 s (0.8 s of the
        daemon's time); returns the number of commands."""
        last = None
        while last != len(self.commands()):
            last = len(self.commands())
            time.sleep(0.2)
        return last

    def test_sigterm_during_start_up_and_the_initial_commands(self):
        # A silent modem keeps the daemon in its start-up exchanges.
        self.start_modem(0x12D1, 0x1001, silent=True)
        self.configure(0x12D1, 0x1001)
        pid = self.start_daemon()
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.ready_path()))
        self.terminate(pid)

    def test_sigusr2_runs_between_ticks(self):
        self.start_modem(0x12D1, 0x1001)
        self.configure(0x12D1, 0x1001)
        pid = self.start_daemon()
        self.wait_ready()
        for _ in range(5):
            os.kill(pid, signal.SIGUSR2)
            time.sleep(0.05)
        s = self.client()
        self.assertIn(b"OK", self.ask(s, "/dev/ttyUSB2", "AT\r"))
        self.terminate(pid)


class HostileModem(Daemon):
    def test_junk_stops_slowness_and_a_vanishing_port(self):
        self.start_modem(0x12D1, 0x1001)
        self.configure(0x12D1, 0x1001)
        pid = self.start_daemon()
        self.wait_ready()
        s = self.client()
        self.modem.junk("ttyUSB2", 20000)
        self.ask(s, "/dev/ttyUSB2", "AT\r")
        self.modem.inject("ttyUSB2", "\r\n+CSQ: 1")  # stops mid-line
        self.ask(s, "/dev/ttyUSB2", "AT\r")
        self.modem.set(answers={"AT+BIG": "X" * 20000})
        self.assertEqual(len(self.ask(s, "/dev/ttyUSB2", "AT+BIG\r")), 8191)
        self.modem.set(byte_delay_ms=5)
        self.assertIn(b"OK", self.ask(s, "/dev/ttyUSB2", "AT\r", 200000))
        self.modem.set(byte_delay_ms=0)
        self.modem.close_port("ttyUSB2")
        os.kill(pid, signal.SIGUSR1)
        self.assertEqual(self.ask(s, "/dev/ttyUSB2", "AT\r"), b"_AT_ERROR_TO_\0")
        time.sleep(0.5)
        self.assertEqual(self.reap(pid, 0.1), "running")
        self.modem.reopen_port("ttyUSB2")
        self.assertIn(b"OK", self.ask(s, "/dev/ttyUSB2", "AT\r"))
        self.terminate(pid)


if __name__ == "__main__":
    unittest.main(verbosity=2)
