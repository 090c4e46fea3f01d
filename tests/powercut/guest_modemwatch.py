"""The modem monitor's workload of the power-cut rig (imported by guest.py).

modemwatch runs against the fake modem (tests/fakemodem) with ROUTER_ROOT on
the state disk; its device nodes, USB facts, request files and run files lie
on tmpfs mounts over that root. The workload delivers SMS messages (the
modem's unread listing changes), marks some read, asks for deletions (the
result file) and sends remote commands, and acknowledges:

- "m<k>" seq: message seq at index k is in sms_info;
- "r<k>" seq: message seq at index k is marked read in sms_info;
- "res": the result file of a deletion is written;
- "imsi": the IMSI cache holds the card's IMSI;
- "h" seq: the remote command message seq ran, so it is marked handled.

The daemon is single-threaded: a state seen in its files is acknowledged
only once it sent the modem a command after that (the write that made the
state has returned, its syncs included).
"""
import os
import signal
import struct
import subprocess
import sys
import time

RECORD_SIZE, RECORDS = 1712, 120
SLOTS = 6        # message indexes the workload delivers to, round robin
CMD_INDEX = 9    # index of the remote command messages
IMSI = "460001234567890"
AT_PORT = "ttyUSB2"
# Keys (slot 0, USB port 0).
VENDOR, PRODUCT, MODEM_TYPE, LINK, LINK2 = 0x80550040, 0x80550050, 0x80550060, 0x80550070, 0x80550080
MAP_LEVEL, MAP_PORT, MAPPED_USB, SIM_STATUS = 0x001E2240, 0x001E2250, 0x801E5010, 0x801E3C01
SMS_ENABLED, REMOTE_ON, PASSWORD, CMD_REBOOT = 0x001E24A1, 0x001E2540, 0x001E2542, 0x001E2547
# Run and device trees that a power cut takes away on the router too.
TMPFS = ("dev", "sys", "tmp", "bin", "var/run", "fakemodem")


class Rig:
    """The guest's helpers (guest.py) and this boot's modem and daemon."""

    def __init__(self, g):
        self.g = g
        self.root = os.path.join(g.STATE, "mw")
        self.env = dict(os.environ, ROUTER_ROOT=self.root, MODEMWATCH_TIME_DIVISOR="20",
                        PATH=os.path.join(self.root, "bin") + ":" + os.environ.get("PATH", ""))
        self.modem = None
        self.pid = None
        # The fake modem and the SMS test's listings.
        for d in ("tests/fakemodem", "tests/system"):
            sys.path.insert(0, os.path.join(g.P["src"], d))

    def path(self, rel):
        return os.path.join(self.root, rel)

    # -- set-up -----------------------------------------------------------
    def prepare(self):
        for d in TMPFS:
            os.makedirs(self.path(d), exist_ok=True)
            subprocess.run(["/bin/mount", "-t", "tmpfs", "mw", self.path(d)], check=True)
        os.makedirs(self.path("var/config"), exist_ok=True)
        # The daemon is found and watched through this kernel's /proc.
        if not os.path.exists("/proc/self"):
            subprocess.run(["/bin/mount", "-t", "proc", "proc", "/proc"], check=True)
        if not os.path.ismount("/dev/pts"):
            os.makedirs("/dev/pts", exist_ok=True)
            subprocess.run(["/bin/mount", "-t", "devpts", "devpts", "/dev/pts"], check=True)
        # Stand-ins of the outside commands; the reboot one counts its runs.
        for name in ("wmc_tools", "modem", "rmmod", "modprobe", "Qmi_set", "hotplug", "usblist",
                     "lsmod", "sms_server", "reboot"):
            with open(self.path("bin/" + name), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s/tmp/commands.log"\n' % (name, self.root))
            os.chmod(self.path("bin/" + name), 0o755)
        script = ""
        for key, v in {VENDOR: 0x12D1, PRODUCT: 0x1001, MODEM_TYPE: 0, LINK: "ttyUSB0", LINK2: AT_PORT,
                       MAPPED_USB: 0, MAP_LEVEL: 0, MAP_PORT: 0, SIM_STATUS: 1, SMS_ENABLED: 1,
                       REMOTE_ON: 1, PASSWORD: "pw", CMD_REBOOT: 1}.items():
            script += 'id %x\nwr %s\n' % (key, '"' + v if isinstance(v, str) else v)
        subprocess.run([f"{self.g.BUILD}/cdbtool/cdbtool", "-b"], input="op\n" + script + "q\n",
                       capture_output=True, text=True, env=self.env, timeout=60, check=True)
        # The rig's own set-up is on the disk before the power may go.
        os.sync()

    def start_modem(self, unread):
        from fake_modem import FakeModem
        self.modem = FakeModem(self.root, {
            "vendor": "12d1", "product": "1001", "family": "3gpp", "imsi": IMSI, "cpms": [0, 30],
            "ports": {"ttyUSB0": "data", AT_PORT: "at"}, "answers": answers(unread)}).start(timeout=60)

    def start_daemon(self):
        with open("/tmp/modemwatch.out", "ab") as out:
            rc = subprocess.run([f"{self.g.BUILD}/modemwatch/modemwatch", "-i", "0"], env=self.env,
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                timeout=120).returncode
        # The starter returns once the daemon is detached; on a slow guest
        # its pid file may come later.
        self.pid = self.wait(self.daemon_pid, 300)
        if self.pid is None:
            print(f"=== modemwatch -i 0 ended with {rc}, no daemon", flush=True)
        return self.pid is not None

    @staticmethod
    def daemon_pid():
        """The daemon's pid: the guest runs no other modemwatch."""
        for name in os.listdir("/proc"):
            try:
                if name.isdigit() and open(f"/proc/{name}/comm").read().strip() == "modemwatch" \
                        and open(f"/proc/{name}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
                    return int(name)
            except OSError:
                pass
        return None

    def output(self):
        try:
            return open("/tmp/modemwatch.out", errors="replace").read()[-1500:]
        except FileNotFoundError:
            return ""

    # -- observing the daemon ---------------------------------------------
    @staticmethod
    def wait(check, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            v = check()
            if v:
                return v
            time.sleep(0.05)
        return None

    def commands(self):
        return self.modem.commands(AT_PORT)

    def turns(self):
        return self.commands().count("AT+CMGL=0\\r")

    def settled(self):
        """Waits until the daemon sent the modem another command: whatever
        write it was in has returned."""
        n = len(self.commands())
        return self.wait(lambda: len(self.commands()) > n, 120) is not None

    def next_turns(self, n):
        """Waits until n more SMS turns began: the first of them listed
        what the modem holds now, and its table write has returned."""
        t = self.turns()
        return self.wait(lambda: self.turns() >= t + n, 240) is not None

    def reboots(self):
        try:
            return open(self.path("tmp/commands.log")).read().count("reboot")
        except FileNotFoundError:
            return 0

    def signal(self, files):
        for name, text in files.items():
            with open(self.path("tmp/" + name), "w") as f:
                f.write(text)
        os.kill(self.pid, signal.SIGUSR2)


# ---- what the modem holds ------------------------------------------------------

def answers(unread):
    """Listings of the messages index -> (sender, text), all unread."""
    from test_modemwatch_sms import listing
    return {"AT+CMGL=0": listing([(k, *m) for k, m in sorted(unread.items())], 0),
            "AT+CMGL=1": listing([], 1)}


def message(g, k, seq):
    return "+49" + str(seq), g.value(f"m{k}", seq, 100)


def command(seq):
    return "+48" + str(seq), "pw reboot"


def read_table(path):
    """index -> (status, text) of sms_info; None when missing, "torn" when it
    is not a whole table."""
    try:
        data = open(path, "rb").read()
    except FileNotFoundError:
        return None
    if len(data) != RECORD_SIZE * RECORDS:
        return "torn"
    out = {}
    for k in range(RECORDS):
        rec = data[k * RECORD_SIZE:(k + 1) * RECORD_SIZE]
        index, status = struct.unpack_from("=Hxxi", rec)
        if status != -1:
            out[index] = (status, rec[8 + 32 + 71:].split(b"\0")[0].decode("latin-1"))
    return out


# ---- check and run ---------------------------------------------------------------

def check(g, res, rig):
    rig.prepare()
    # The files as the cut left them, before the daemon starts on them.
    table = read_table(rig.path("var/sms_0/sms_info"))
    if table == "torn":
        res.torn += 1
        print("TORN sms_info")
        table = {}
    for index, (status, text) in (table or {}).items():
        if index != CMD_INDEX:
            res.whole(f"m{index}", g.parse(f"m{index}", text, 100))
    result = None
    if os.path.exists(rig.path("var/sms_0/err_msg_from_modemwatch")):
        result = open(rig.path("var/sms_0/err_msg_from_modemwatch")).read()
        res.whole("res", 0 if result in ("21\n", "22\n") else None)
    imsi = None
    if os.path.exists(rig.path("var/config/imsi_0")):
        imsi = open(rig.path("var/config/imsi_0")).read()
        res.whole("imsi", 0 if imsi == IMSI else None)
    handled = None
    for item, seq in g.acked("modemwatch").items():
        if item[0] in "mr" and item[1:].isdigit():
            status, text = (table or {}).get(int(item[1:]), (None, ""))
            got = g.parse("m" + item[1:], text, 100)
            if item[0] == "r" and got == seq and status != 1:
                print(f"LOST read mark of {item}: status {status}")
                got = -1
            res.expect(item, seq, got, status is not None)
        elif item == "res":
            res.expect(item, seq, seq, result is not None)
        elif item == "imsi":
            res.expect(item, seq, seq, imsi is not None)
        elif item == "h":
            handled = seq
    # The daemon starts on what the cut left and runs its SMS turns; the
    # last command it ran is still marked handled: listed again, it does
    # not run again.
    rig.start_modem({CMD_INDEX: command(handled)} if handled is not None else {})
    if not rig.start_daemon() or not rig.next_turns(2):
        res.fail_start(f"modemwatch (pid {rig.pid}, {rig.turns()} turns): {rig.output()}")
        return
    if handled is not None:
        res.checked += 1
        if rig.reboots():
            res.lost += 1
            print(f"LOST handled mark of command {handled}: it ran again")


def run(g, rig):
    if rig.modem is None:
        rig.prepare()
        rig.start_modem({})
    g.started()
    rig.pid = rig.pid or rig.daemon_pid()
    if rig.pid is None and not rig.start_daemon():
        raise RuntimeError("modemwatch did not start: " + rig.output())
    if rig.wait(lambda: os.path.exists(rig.path("var/config/imsi_0")), 60) \
            and open(rig.path("var/config/imsi_0")).read() == IMSI and rig.settled():
        g.ack("modemwatch", "imsi", g.SEQ0)
    unread = {}
    for i in range(1000000):
        seq = g.SEQ0 + i
        k = i % SLOTS
        unread[k] = message(g, k, seq)
        rig.modem.set(answers=answers(unread))
        if not rig.next_turns(2):
            print("=== modemwatch: no SMS turns: " + rig.output(), flush=True)
            continue
        table = read_table(rig.path("var/sms_0/sms_info"))
        if isinstance(table, dict) and table.get(k, (0, ""))[1] == unread[k][1]:
            g.ack("modemwatch", f"m{k}", seq)
        if i % 3 == 1:
            # Read mark: served between turns, the table file rewritten
            # before the request marker goes.
            rig.signal({"rdsts": "%d\n" % k, "update_status": ""})
            if rig.wait(lambda: not os.path.exists(rig.path("tmp/update_status")), 120):
                table = read_table(rig.path("var/sms_0/sms_info"))
                if isinstance(table, dict) and table.get(k) == (1, unread[k][1]):
                    g.ack("modemwatch", f"r{k}", seq)
        elif i % 3 == 2:
            # Deletion: the result file is written after the modem's answer.
            result = rig.path("var/sms_0/err_msg_from_modemwatch")
            rig.signal({"delete_index": "%d\n" % k, "sms_delete": "0\n"})
            if rig.wait(lambda: not os.path.exists(rig.path("tmp/sms_delete")), 120) \
                    and rig.wait(lambda: os.path.exists(result), 120) and rig.settled():
                g.ack("modemwatch", "res", seq)
        if i % 4 == 3:
            # A remote command: marked handled before it runs.
            before = rig.reboots()
            rig.modem.set(answers=answers({**unread, CMD_INDEX: command(seq)}))
            if rig.wait(lambda: rig.reboots() > before, 120):
                g.ack("modemwatch", "h", seq)


def workload(g):
    """(check, run) of guest.py's table; one rig for the boot."""
    rig = Rig(g)
    return (lambda res: check(g, res, rig)), (lambda: run(g, rig))
