"""The wireless utilities run against proc, lease and scan files below their
own ROUTER_ROOT, with stand-ins for iwpriv and wcli_list that record their
arguments."""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdb import Cdb, text, u32  # noqa: E402

BIN = {}

HEADER = "MAC AID BSS PSM WMM MIMO RSSI0 RSSI1\nStream BW MCS SGI STBC Idle Rate TxRate Rx Tx\n"
STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >> "$WL_CALLS"
if [ "$(basename "$0")" = wcli_list ] && [ -n "$WL_FEED" ]; then
  printf 'op\\nfd %s\\nq\\n' "$WL_FEED" | "$WL_CDBTOOL" -b > /dev/null
fi
"""


def sta(mac, bss=0, rate=54, bw="20M", f5=55, word="HT"):
    """One stainfo line: f1 MAC, f2..f9, f10, f11, f12..f18 (f16 the rate)."""
    fields = [mac, 1, bss, 40, f5, 6, 7, 8, 9, word, bw, 12, 13, 14, 15, rate, 17, 18]
    return " ".join(str(f) for f in fields) + "\n"


def mac_bytes(mac):
    return bytes(int(p, 16) for p in mac.split(":"))


def lease(mac, ip, host):
    rec = mac_bytes(mac).ljust(16, b"\0") + socket.inet_aton(ip) + host.encode().ljust(32, b"\0")
    return rec.ljust(56, b"\0")


class Root(unittest.TestCase):
    """A temporary ROUTER_ROOT with proc directories, a database and the
    outside commands on PATH."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="wireless-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.root = os.path.join(self.top, "root")
        for d in ("var/run", "tmp", "proc/wlan0", "proc/wlan1"):
            os.makedirs(os.path.join(self.root, d))
        bindir = os.path.join(self.top, "bin")
        os.makedirs(bindir)
        for name in ("iwpriv", "wcli_list"):
            path = os.path.join(bindir, name)
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, 0o755)
        self.calls = os.path.join(self.top, "calls.log")
        self.env = dict(os.environ, ROUTER_ROOT=self.root, PATH=bindir + ":" + os.environ["PATH"],
                        WL_CALLS=self.calls, WL_CDBTOOL=BIN["cdbtool"])
        self.db = Cdb(BIN["cdbtool"], self.env)

    def run_prog(self, prog, *args, timeout=60):
        p = subprocess.run([BIN[prog], *args], capture_output=True, env=self.env, timeout=timeout)
        self.check_clean(p.stderr)
        return p

    def check_clean(self, stderr):
        for marker in (b"AddressSanitizer", b"runtime error:", b"LeakSanitizer"):
            self.assertNotIn(marker, stderr, stderr.decode(errors="replace"))

    def put(self, rel, data):
        path = os.path.join(self.root, rel)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return path

    def recorded(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()


class Stascan(Root):
    def setUp(self):
        super().setUp()
        self.db.write({0x8000F391: text("ra0"), 0x8000F392: text("rai0")})

    def test_second_radio_writes_stations_count_and_removes_the_next(self):
        self.put("proc/wlan1/stainfo", HEADER + sta("00:11:22:AA:BB:01", rate=54, f5=77)
                 + sta("00:11:22:AA:BB:02", rate=300, bw="80M"))
        self.put("var/run/udhcpd.leases", lease("00:11:22:AA:BB:09", "192.168.1.9", "other")
                 + lease("00:11:22:AA:BB:01", "192.168.1.5", "old")
                 + lease("00:11:22:AA:BB:01", "192.168.1.10", "laptop") + b"\1" * 20)
        # Station 2 of an earlier scan, and an unrelated neighbour key.
        self.db.write({0x80446002: b"\1" * 6, 0x80447702: text("VAP9"), 0x80447402: u32(5),
                       0x80447300: u32(3), 0x80448000: b"\2" * 6})
        p = self.run_prog("stascan", "5G")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"Match Bss\nMatch Bss\n")
        db = self.db.dump()
        self.assertEqual(db[0x80446000], mac_bytes("00:11:22:AA:BB:01"))
        self.assertEqual(db[0x80446001], mac_bytes("00:11:22:AA:BB:02"))
        self.assertEqual(db[0x80447400], socket.inet_aton("192.168.1.10"))
        self.assertEqual(db[0x80447500], text("laptop"))
        self.assertEqual(db[0x80447401], u32(0))
        self.assertEqual(db[0x80447501], text(""))
        self.assertEqual(db[0x80447600], text("A"))
        self.assertEqual(db[0x80447601], text("AC"))
        self.assertEqual(db[0x80447700], text("VAP1"))
        self.assertEqual(db[0x80446900], text("HT"))
        self.assertEqual(db[0x80446A01], text("80M"))
        for key, value in ((0x80446100, 1), (0x80446200, 0), (0x80447200, 40), (0x80446500, 6),
                           (0x80446800, 9), (0x80446B00, 12), (0x80446F00, 54), (0x80446F01, 300),
                           (0x80447100, 18)):
            self.assertEqual(db[key], u32(value), hex(key))
        self.assertEqual(db[0x80447300], u32(2))
        for gone in (0x80446002, 0x80447702, 0x80447402, 0x80446400):
            self.assertNotIn(gone, db)
        self.assertEqual(db[0x80448000], b"\2" * 6)
        self.assertNotIn(0x80197300, db)
        self.assertFalse(os.path.exists(os.path.join(self.root, "tmp/statmp")))

    def test_first_radio_modes_ssid_option_and_dhcp_signal(self):
        self.put("proc/wlan0/stainfo", HEADER + sta("00:00:00:00:00:01", rate=11)
                 + sta("00:00:00:00:00:02", rate=54) + sta("00:00:00:00:00:03", rate=300))
        self.db.write({0x190400: text("HomeNet")})
        dhcp = subprocess.Popen(
            [sys.executable, "-c",
             "import signal,sys\nsignal.pthread_sigmask(signal.SIG_BLOCK,[signal.SIGUSR1])\n"
             "print('ready',flush=True)\nsignal.sigwait([signal.SIGUSR1])\nprint('usr1',flush=True)"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(dhcp.stdout.close)
        self.addCleanup(dhcp.kill)
        self.assertEqual(dhcp.stdout.readline(), "ready\n")
        self.put("var/run/udhcpd.pid", "%d\n" % dhcp.pid)
        p = self.run_prog("stascan", "-s", "24g")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(dhcp.stdout.readline(), "usr1\n")
        db = self.db.dump()
        self.assertEqual([db[0x80197600 + i] for i in range(3)], [text("B"), text("G"), text("N")])
        self.assertEqual(db[0x80197702], text("HomeNet"))
        self.assertEqual(db[0x80197300], u32(3))
        self.assertNotIn(0x80447300, db)

    def test_bss_filter_numbers_kept_stations_from_zero(self):
        self.put("proc/wlan1/stainfo", HEADER + sta("00:00:00:00:00:01", bss=0)
                 + sta("00:00:00:00:00:02", bss=1) + sta("00:00:00:00:00:03", bss=1))
        p = self.run_prog("stascan", "-b", "1", "5G")
        self.assertEqual(p.stdout, b"Match Bss\nMatch Bss\n")
        db = self.db.dump()
        self.assertEqual(db[0x80446000], mac_bytes("00:00:00:00:00:02"))
        self.assertEqual(db[0x80446001], mac_bytes("00:00:00:00:00:03"))
        self.assertEqual(db[0x80447700], text("VAP2"))
        self.assertEqual(db[0x80447300], u32(2))

    def test_other_argument_scans_both_and_missing_file_keeps_table(self):
        self.put("proc/wlan0/stainfo", HEADER + sta("00:00:00:00:00:01"))
        self.db.write({0x80447300: u32(4), 0x80446003: b"\3" * 6})
        p = self.run_prog("stascan", "both")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"Scan Interface All\n")
        db = self.db.dump()
        self.assertEqual(db[0x80197300], u32(1))
        # /proc/wlan1/stainfo is missing: the second radio's keys stay.
        self.assertEqual(db[0x80447300], u32(4))
        self.assertEqual(db[0x80446003], b"\3" * 6)

    def test_malformed_station_files(self):
        huge_line = ("w" * 5000 + " ") * 200  # one megabyte-sized line
        cases = [
            ("short lines and bad fields", "x\ny\n00:11 1 2\nZZ:11:22:33:44:55 a b c\n\n \n" + "1 " * 40 + "\n", 3),
            ("binary junk", bytes(range(256)) * 64, None),
            ("megabyte line", HEADER + huge_line + "\n", 1),
            ("header only", HEADER, 0),
            ("empty file", "", 0),
        ]
        for name, body, count in cases:
            with self.subTest(name):
                self.put("proc/wlan1/stainfo", body)
                p = self.run_prog("stascan", "5G")
                self.assertEqual(p.returncode, 0, p.stderr)
                db = self.db.dump()
                n = struct_u32(db[0x80447300])
                if count is not None:
                    self.assertEqual(n, count)
                for i in range(n):
                    for base in (0x80446900, 0x80446A00, 0x80447500):
                        self.assertLessEqual(len(db[base + i]), 32)
                    self.assertEqual(len(db[0x80446000 + i]), 6)
                self.assertNotIn(0x80446000 + n, db)

    def test_full_table_stops_at_256_stations(self):
        macs = ["02:00:00:00:%02X:%02X" % (i // 256, i % 256) for i in range(300)]
        self.put("proc/wlan1/stainfo", HEADER + "".join(sta(m) for m in macs))
        p = self.run_prog("stascan", "5G")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"Match Bss\n" * 256)
        db = self.db.dump()
        self.assertEqual(db[0x80447300], u32(256))
        self.assertEqual(db[0x80446000], mac_bytes(macs[0]))
        self.assertEqual(db[0x804460FF], mac_bytes(macs[255]))
        # Key 256 of the MAC table is station 0's f2: neither overwritten nor removed.
        self.assertEqual(db[0x80446100], u32(1))
        self.assertEqual(db[0x80447700], text("VAP1"))

    def test_planted_copy_file_is_replaced_not_used(self):
        statmp = os.path.join(self.root, "tmp/statmp")
        victim = self.put("victim", "keep")
        cases = [
            ("fifo", lambda: os.mkfifo(statmp)),
            ("hard link", lambda: os.link(victim, statmp)),
            ("symlink", lambda: os.symlink(victim, statmp)),
        ]
        self.put("proc/wlan1/stainfo", HEADER + sta("00:00:00:00:00:01"))
        for name, plant in cases:
            with self.subTest(name):
                plant()
                p = self.run_prog("stascan", "5G", timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, b"Match Bss\n")
                self.assertEqual(self.db.dump()[0x80447300], u32(1))
                with open(victim) as f:
                    self.assertEqual(f.read(), "keep")
                self.assertEqual(os.listdir(os.path.join(self.root, "tmp")), [])

        # A directory cannot be replaced: the copy fails and the table stays.
        os.mkdir(statmp)
        self.db.write({0x80447300: u32(7)})
        p = self.run_prog("stascan", "5G", timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.db.dump()[0x80447300], u32(7))
        self.assertEqual(os.listdir(os.path.join(self.root, "tmp")), ["statmp"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "var/run/stascan.pid")))

    def test_second_run_refuses_while_first_runs(self):
        fifo = os.path.join(self.root, "proc/wlan1/stainfo")
        os.mkfifo(fifo)
        pid_file = os.path.join(self.root, "var/run/stascan.pid")
        first = subprocess.Popen([BIN["stascan"], "5G"], env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        self.addCleanup(first.kill)
        deadline = time.monotonic() + 30
        while not (os.path.exists(pid_file) and os.path.getsize(pid_file) > 0):
            self.assertLess(time.monotonic(), deadline, "first stascan never wrote its pid file")
            time.sleep(0.02)
        with open(pid_file) as f:
            self.assertEqual(int(f.read()), first.pid)
        for _ in range(2):  # a refusal must not free the way for the next run
            p = self.run_prog("stascan", "5G")
            self.assertEqual(p.returncode, 255)
            self.assertTrue(os.path.exists(pid_file))
        self.assertIsNone(first.poll())
        with open(fifo, "w") as f:
            f.write(HEADER + sta("00:00:00:00:00:01"))
        out, err = first.communicate(timeout=30)
        self.check_clean(err)
        self.assertEqual(first.returncode, 0)
        self.assertEqual(out, b"Match Bss\n")
        self.assertFalse(os.path.exists(pid_file))
        self.assertEqual(self.db.dump()[0x80447300], u32(1))

    def test_pid_file_of_a_killed_run_blocks_one_run_only(self):
        self.put("proc/wlan1/stainfo", HEADER + sta("00:00:00:00:00:01"))
        pid_file = self.put("var/run/stascan.pid", "%d" % os.getpid())
        p = self.run_prog("stascan", "5G")
        self.assertEqual(p.returncode, 255)
        self.assertFalse(os.path.exists(pid_file))
        self.assertNotIn(0x80447300, self.db.dump())
        p = self.run_prog("stascan", "5G")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.db.dump()[0x80447300], u32(1))

    def test_pid_file_that_cannot_be_written(self):
        os.mkdir(os.path.join(self.root, "var/run/stascan.pid"))
        self.put("proc/wlan1/stainfo", HEADER + sta("00:00:00:00:00:01"))
        p = self.run_prog("stascan", "5G")
        self.assertEqual(p.returncode, 255)


def struct_u32(b):
    return int.from_bytes(b, sys.byteorder)


class Stadump(Root):
    def setUp(self):
        super().setUp()
        self.db.write({0x8000F392: text("rai0")})

    def test_three_stations_fixed_widths_and_end_record(self):
        self.put("proc/wlan1/stainfo", HEADER + sta("00:00:00:00:00:01", f5=77, rate=300, bw="160M")
                 + sta("00:00:00:00:00:02", bss=2) + "\n" + sta("00:00:00:00:00:03"))
        self.put("var/run/udhcpd.leases", lease("00:00:00:00:00:02", "10.1.1.2", "phone"))
        p = self.run_prog("stadump")
        self.assertEqual(p.returncode, 0, p.stderr)
        db = self.db.dump()
        self.assertEqual([db[0x80446000 + i] for i in range(4)],
                         [mac_bytes("00:00:00:00:00:0%d" % i) for i in (1, 2, 3)] + [b"\0" * 6])
        self.assertEqual(db[0x80447300], u32(77))  # f5 of station 0
        self.assertEqual(db[0x80447600], b"AC\0")
        self.assertEqual(db[0x80447601], b"A\0\0")
        self.assertEqual(db[0x80447700], b"VAP1\0")
        self.assertEqual(db[0x80447701], b"VAP3\0")
        self.assertEqual(db[0x80447501], b"phone".ljust(32, b"\0"))
        self.assertEqual(db[0x80447401], socket.inet_aton("10.1.1.2"))
        self.assertEqual(db[0x80446900], b"HT".ljust(32, b"\0"))
        self.assertEqual(db[0x80446A00], b"160M".ljust(32, b"\0"))
        self.assertEqual(db[0x80447703], b"\0" * 5)
        self.assertEqual(db[0x80446F03], u32(0))
        self.assertNotIn(0x80446004, db)

    def test_vap_name_fills_its_five_bytes(self):
        self.put("proc/wlan1/stainfo", HEADER + sta("00:00:00:00:00:01", bss=9)
                 + sta("00:00:00:00:00:02", bss=0) + sta("00:00:00:00:00:03", bss=99))
        p = self.run_prog("stadump")
        self.assertEqual(p.returncode, 0, p.stderr)
        db = self.db.dump()
        self.assertEqual([db[0x80447700 + i] for i in range(4)],
                         [b"VAP10", b"VAP1\0", b"VAP10", b"\0" * 5])  # VAP100 is cut to its width

    def test_full_table_has_no_end_record(self):
        macs = ["02:00:00:00:%02X:%02X" % (i // 256, i % 256) for i in range(300)]
        self.put("proc/wlan1/stainfo", HEADER + "".join(sta(m) for m in macs))
        p = self.run_prog("stadump")
        self.assertEqual(p.returncode, 0, p.stderr)
        db = self.db.dump()
        self.assertEqual(db[0x80446000], mac_bytes(macs[0]))
        self.assertEqual(db[0x804460FF], mac_bytes(macs[255]))
        self.assertEqual(db[0x80446100], u32(1))  # station 0's f2, not a 257th MAC
        self.assertEqual(db[0x80447300], u32(55))

    def test_no_station_and_filter(self):
        self.db.write({0x80447300: u32(9)})
        self.put("proc/wlan1/stainfo", HEADER)
        p = self.run_prog("stadump")
        self.assertEqual(p.returncode, 0)
        db = self.db.dump()
        self.assertEqual(db[0x80446000], b"\0" * 6)
        self.assertEqual(db[0x80447300], u32(0))
        self.assertNotIn(0x80446001, db)

        # The header's 18 words may wrap differently; only BSS 1 is kept.
        self.put("proc/wlan1/stainfo", " ".join(HEADER.split()[:17]) + "\nTx\n"
                 + sta("00:00:00:00:00:01", bss=0) + sta("00:00:00:00:00:02", bss=1, f5=5))
        p = self.run_prog("stadump", "1")
        db = self.db.dump()
        self.assertEqual(db[0x80446000], mac_bytes("00:00:00:00:00:02"))
        self.assertEqual(db[0x80447300], u32(5))
        self.assertEqual(db[0x80446001], b"\0" * 6)

    def test_missing_file(self):
        p = self.run_prog("stadump")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout.decode(), "%s open failure\n" % os.path.join(self.root, "proc/wlan1/stainfo"))
        self.assertNotIn(0x80446000, self.db.dump())


def ap(mac, bss, base=0):
    return mac + " " + " ".join(str(base + k) if k > 1 else str(bss) for k in range(1, 9)) + "\n"


class Apdump(Root):
    AP_HEADER = "MAC BSS Tx Rx TxErr RxErr TxDrop RxDrop Util\n"

    def test_statistics_entries_and_end_entry(self):
        self.db.write({0x8000F392: text("rai0")})
        self.put("proc/wlan1/apstatistics", "S" * 1500)
        self.put("proc/wlan1/apinfo", self.AP_HEADER + ap("00:00:00:00:00:0A", 0, 100)
                 + ap("00:00:00:00:00:0B", 1, 200))
        p = self.run_prog("apdump")
        self.assertEqual(p.returncode, 0, p.stderr)
        db = self.db.dump()
        self.assertEqual(db[0x80448100], b"S" * 1024)
        self.assertEqual(db[0x80448000], mac_bytes("00:00:00:00:00:0A"))
        self.assertEqual(db[0x80448010], u32(0))       # g1 of entry 0
        self.assertEqual(db[0x80448011], u32(1))       # g1 of entry 1
        self.assertEqual(db[0x80448021], u32(202))     # g2 of entry 1
        self.assertEqual(db[0x80448070], u32(107))     # g7 of entry 0
        self.assertEqual(db[0x80448081], u32(208))     # g8 of entry 1
        self.assertEqual(db[0x80448002], b"\0" * 6)
        self.assertEqual(db[0x80448082], u32(0))

        p = self.run_prog("apdump", "1")
        db = self.db.dump()
        self.assertEqual(db[0x80448000], mac_bytes("00:00:00:00:00:0B"))
        self.assertEqual(db[0x80448001], b"\0" * 6)

    def test_other_name_reads_first_radio_and_table_holds_sixteen(self):
        self.db.write({0x8000F392: text("wlan9")})
        lines = "".join(ap("00:00:00:00:00:%02X" % i, 0, i * 10) for i in range(20))
        self.put("proc/wlan0/apinfo", self.AP_HEADER + lines)
        p = self.run_prog("apdump")
        self.assertEqual(p.returncode, 0)
        db = self.db.dump()
        self.assertEqual(db[0x8044800F], mac_bytes("00:00:00:00:00:0F"))
        # Entry 16 would land on entry 0's g1: it is not written.
        self.assertEqual(db[0x80448010], u32(0))
        self.assertEqual(db[0x80448020], u32(2))
        self.assertNotIn(0x80448100, db)

    def test_reset_counters_and_refused_name(self):
        self.db.write({0x8000F392: text("rai0")})
        p = self.run_prog("apdump", "-C")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.recorded(), ["iwpriv rai0 set ResetCounter=0"])
        marker = os.path.join(self.top, "pwned")
        for bad in ("rai0;touch " + marker, "$(touch %s)" % marker, "rai0 x", "a" * 16):
            with self.subTest(bad):
                self.db.write({0x8000F392: text(bad)})
                p = self.run_prog("apdump", "-C")
                self.assertEqual(p.returncode, 255)
                self.assertIn(b"Refused interface name", p.stderr)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(len(self.recorded()), 1)

    def test_missing_apinfo(self):
        self.db.write({0x8000F392: text("rai0")})
        p = self.run_prog("apdump")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout.decode(), "%s open failure\n" % os.path.join(self.root, "proc/wlan1/apinfo"))
        self.assertEqual(self.db.dump().get(0x80448000), None)


def scan_ap(ssid, auth="WPA2PSK", enc="AES", bssid="001122AABBCC", net="In"):
    return "\n".join([ssid, auth, enc, bssid, "11", "NONE", "-47", "11b/g/n", net]) + "\n"


SURVEY_24 = dict(ssid=0x80461000, auth=0x80464000, enc=0x80462000, bssid=0x80465000, chan=0x80466000,
                 ext=0x80467000, rssi=0x80463000, mode=0x80468000, net=0x80469000)
SURVEY_5 = dict(ssid=0x80451000, auth=0x80454000, enc=0x80452000, bssid=0x80455000, chan=0x80456000,
                ext=0x80457000, rssi=0x80453000, mode=0x80458000, net=0x8045B000)


class Sitesurvey(Root):
    def check_two_aps(self, db, keys):
        self.assertEqual(db[keys["ssid"]], text(" "))
        self.assertEqual(db[keys["ssid"] + 1], text("Cafe"))
        self.assertEqual(db[keys["auth"]], u32(5))
        self.assertEqual(db[keys["auth"] + 1], u32(5))  # unknown text: previous code
        self.assertEqual(db[keys["enc"]], u32(3))
        self.assertEqual(db[keys["enc"] + 1], u32(1))
        self.assertEqual(db[keys["bssid"]], text("00:11:22:AA:BB:CC"))
        self.assertEqual(db[keys["chan"]], text("11"))
        self.assertEqual(db[keys["ext"]], text("NONE"))
        self.assertEqual(db[keys["rssi"]], text("-47"))
        self.assertEqual(db[keys["mode"]], text("11b/g/n"))
        self.assertEqual(db[keys["net"]], u32(0))
        self.assertEqual(db[keys["net"] + 1], u32(1))

    SCAN = scan_ap("") + scan_ap("Cafe", auth="SAE", enc="WEP", net="Adhoc")

    def test_first_radio_scans_and_copies(self):
        self.db.write({0x10018: u32(1), 0x8000F392: text("rai0"), 0x460001: u32(0)})
        self.put("proc/wlan0/scanap_list", self.SCAN)
        p = self.run_prog("sitesurvey")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.recorded(), ["iwpriv rai0 set SiteSurvey=1"])
        out = p.stdout.decode().splitlines()
        self.assertEqual(out[0], "type=0,content=,len=1")
        self.assertEqual(out[1], "type=1,content=WPA2PSK,len=8")
        self.assertEqual(out[9], "--------------#1 AP config----------------")
        self.assertEqual(out[19], "--------------#2 AP config----------------")
        db = self.db.dump()
        self.check_two_aps(db, SURVEY_24)
        self.assertNotIn(0x8045A000, db)

    def test_survey_already_done_reads_last_result(self):
        self.db.write({0x10018: u32(1), 0x8000F392: text("rai0"), 0x460001: u32(1)})
        self.put("proc/wlan0/scanap_list", self.SCAN)
        p = self.run_prog("sitesurvey")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.recorded(), [])
        self.check_two_aps(self.db.dump(), SURVEY_24)

    def test_disabled_missing_file_and_missing_name(self):
        self.db.write({0x8000F392: text("rai0"), 0x460001: u32(1)})
        self.put("proc/wlan0/scanap_list", self.SCAN)
        p = self.run_prog("sitesurvey")  # 0x10018 missing reads 0
        self.assertEqual(p.returncode, 0)
        self.assertNotIn(0x80461000, self.db.dump())

        os.unlink(os.path.join(self.root, "proc/wlan0/scanap_list"))
        self.db.write({0x10018: u32(1)})
        p = self.run_prog("sitesurvey")
        self.assertEqual(p.stdout.decode(),
                         "3.Can't open %s \n" % os.path.join(self.root, "proc/wlan0/scanap_list"))


    def test_missing_interface_name_ends_the_run(self):
        self.db.write({0x10018: u32(1), 0x460001: u32(0)})
        self.put("proc/wlan0/scanap_list", self.SCAN)
        p = self.run_prog("sitesurvey")
        self.assertEqual(p.returncode, 255)
        self.assertEqual(self.recorded(), [])
        self.assertNotIn(0x80461000, self.db.dump())

    def test_refused_name_never_reaches_the_shell(self):
        marker = os.path.join(self.top, "pwned")
        self.db.write({0x10018: u32(1), 0x8000F392: text("x`touch %s`" % marker), 0x460001: u32(0)})
        p = self.run_prog("sitesurvey")
        self.assertEqual(p.returncode, 255)
        self.assertIn(b"Refused interface name", p.stderr)
        self.assertEqual(self.recorded(), [])
        self.assertFalse(os.path.exists(marker))

    def test_second_radio_counts_and_flags(self):
        self.db.write({0x8000F392: text("rai0")})
        self.put("proc/wlan1/scanap_list", self.SCAN)
        p = self.run_prog("sitesurvey5g")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.recorded(), ["iwpriv rai0 set SiteSurvey=1"])
        db = self.db.dump()
        self.check_two_aps(db, SURVEY_5)
        self.assertEqual(db[0x8045A000], u32(2))
        self.assertEqual(db[0x80459000], u32(1))

    def test_second_radio_junk_and_missing_file(self):
        self.db.write({0x8000F392: text("rai0")})
        junk = ("L" * 500 + "\n") * 9 + "\0\1\2\n" * 9 + "half\n"
        self.put("proc/wlan1/scanap_list", junk)
        p = self.run_prog("sitesurvey5g")
        self.assertEqual(p.returncode, 0)
        db = self.db.dump()
        self.assertEqual(db[0x8045A000], u32(2))
        self.assertEqual(db[0x80451000], text("L" * 38))
        self.assertEqual(db[0x80455000], text("LL:LL:LL:LL:LL:LL"))
        self.assertEqual(db[0x80451002], text("half"))

        os.unlink(os.path.join(self.root, "proc/wlan1/scanap_list"))
        self.db.write({0x8045A000: u32(7)})
        p = self.run_prog("sitesurvey5g")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout.decode(),
                         "Scan:%s open failure\n" % os.path.join(self.root, "proc/wlan1/scanap_list"))
        self.assertEqual(self.db.dump()[0x8045A000], u32(7))


A = mac_bytes("02:00:00:00:00:0A")
B = mac_bytes("02:00:00:00:00:0B")
C = mac_bytes("02:00:00:00:00:0C")
ZERO = b"\0" * 6
FF = b"\xff" * 6


def table(base, entries):
    return {base + i: e for i, e in enumerate(entries)}


class Clisync(Root):
    CURRENT, ACC, CONF, FLAG = 0x80441000, 0x80936001, 0x80933001, 0x80935001

    def run_sync(self, current, seed):
        """Seeds the database, has wcli_list write the current clients, runs clisync."""
        self.db.write(seed)
        feed = os.path.join(self.top, "current.txt")
        with open(feed, "w") as f:
            for key, value in table(self.CURRENT, current).items():
                f.write("%08X%4X %s\n" % (key, len(value), value.hex().upper()))
        self.env["WL_FEED"] = feed
        p = self.run_prog("clisync")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.recorded(), ["wcli_list "])
        return self.db.dump()

    def test_merge_and_flags(self):
        seed = {**table(self.ACC, [A, ZERO]), **table(self.CONF, [B, C, ZERO]),
                **table(self.FLAG, [7, 7, 7, 7])}
        seed = {k: (u32(v) if isinstance(v, int) else v) for k, v in seed.items()}
        db = self.run_sync([A, B, ZERO, C], seed)
        self.assertEqual([db.get(self.ACC + i) for i in range(4)], [A, B, ZERO, None])
        self.assertEqual([db[self.FLAG + i] for i in range(3)], [u32(1), u32(0), u32(0)])
        self.assertEqual(db[self.FLAG + 3], u32(7))  # beyond the configured list

    def test_empty_accumulated_list_receives_first_client(self):
        db = self.run_sync([C], {self.ACC: ZERO, self.CONF: ZERO})
        self.assertEqual(db[self.ACC], C)
        self.assertEqual(db[self.ACC + 1], ZERO)
        self.assertEqual(db[self.FLAG], u32(0))

    def test_configured_list_without_terminator_marks_unmatched(self):
        seed = {**table(self.ACC, [A, B, ZERO]), **table(self.CONF, [B])}
        db = self.run_sync([], seed)
        self.assertEqual([db[self.ACC + i] for i in range(3)], [FF, B, ZERO])
        self.assertEqual(db[self.FLAG], u32(1))

    def test_full_accumulated_list_stays_within_its_keys(self):
        entries = [bytes([6, 0, 0, 0, i // 256, i % 256]) for i in range(255)] + [ZERO]
        db = self.run_sync([C], {**table(self.ACC, entries), self.CONF: ZERO})
        self.assertEqual(db[self.ACC + 255], C)
        self.assertNotIn(self.ACC + 256, db)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("cdbtool", "stascan", "stadump", "apdump", "sitesurvey", "sitesurvey5g", "clisync"):
        parser.add_argument("--" + name, required=True)
    args, rest = parser.parse_known_args()
    BIN.update(vars(args))
    unittest.main(argv=[sys.argv[0]] + rest)
