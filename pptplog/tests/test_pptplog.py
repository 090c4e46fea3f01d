"""The pptplog plug-in loaded by a pppd stand-in that does what pppd does:
version check, plugin_init, option parsing, ip-up and ip-down notifiers."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "wireless", "tests"))
from cdb import Cdb, text, u32  # noqa: E402

ARGS = None

USER, ORIG, VIRT, CID, IFNAME = 0x801A0100, 0x801A0200, 0x801A0300, 0x801A0400, 0x801A0500
COUNT, RECORDED = 0x801A0002, 0x80130003
FREE = u32(0xFFFFFFFF)


class Plugin(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="pptplog-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.root = os.path.join(self.top, "root")
        os.makedirs(os.path.join(self.root, "var/run"))
        self.env = dict(os.environ, ROUTER_ROOT=self.root)
        self.db = Cdb(ARGS.cdbtool, self.env)

    def host_cmd(self, *pppd_args, user=None, link=None, events="", wait=False, version=None, listing=False,
                 before=()):
        cmd = [ARGS.host]
        if version:
            cmd += ["-V", version]
        if user is not None:
            cmd += ["-u", user]
        if link is not None:
            cmd += ["-i", link]
        if wait:
            cmd.append("-w")
        if events:
            cmd += ["-e", events]
        if listing:
            cmd.append("-H")
        return cmd + [*before, "plugin", ARGS.plugin, *pppd_args]

    def host(self, *pppd_args, **kw):
        p = subprocess.run(self.host_cmd(*pppd_args, **kw), capture_output=True, text=True, env=self.env,
                           timeout=60)
        self.check_clean(p.stderr)
        return p

    def check_clean(self, stderr):
        for marker in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
            self.assertNotIn(marker, stderr, stderr)

    def call(self, peer, vip, cid, mycid="2b"):
        return ["original-ip", peer, "peer-vip", vip, "peercid", cid, "mycid", mycid]

    def slots(self, db):
        """The recorded sessions as {slot: (user, ifname, cid)}; every other slot must be free."""
        used = {}
        for i in range(64):
            if db[CID + i] == FREE:
                self.assertEqual((db[USER + i], db[IFNAME + i], db[ORIG + i], db[VIRT + i]),
                                 (b"\0", b"\0", u32(0), u32(0)), i)
            else:
                used[i] = (db[USER + i], db[IFNAME + i], db[CID + i])
        return used

    def test_options_and_help_texts(self):
        p = self.host(listing=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "original-ip\tOriginal IP address of the PPTP connection\n"
                                   "peer-vip\tPeer Virtual IP of the PPTP connection\n"
                                   "peercid\tPeer Call-ID of the PPTP connection\n"
                                   "mycid\tLocal Call-ID of the PPTP connection\n")

    def test_version_must_match(self):
        p = self.host(version="2.4.9")
        self.assertEqual(p.returncode, 1)
        self.assertIn("is for pppd version %s, this is 2.4.9" % ARGS.version, p.stderr)
        self.assertEqual(self.db.dump(), {})

    def test_init_resets_table_only_when_count_is_zero(self):
        self.db.write({USER + 5: text("ghost"), CID + 5: u32(9), IFNAME + 5: text("ppp9"), COUNT: u32(0)})
        p = self.host(before=["debug"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("notice: pptplog: plugin starting", p.stderr)
        db = self.db.dump()
        self.assertEqual(self.slots(db), {})
        self.assertEqual(db[COUNT], u32(0))
        self.assertNotIn(CID + 64, db)

        self.db.write({USER + 5: text("ghost"), CID + 5: u32(9), IFNAME + 5: text("ppp9"), COUNT: u32(1)})
        p = self.host()
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.slots(self.db.dump()), {5: (text("ghost"), text("ppp9"), u32(9))})

    def test_session_up_and_down(self):
        p = self.host(*self.call("198.51.100.7", "10.0.0.2", "1a"), user="alice", link="ppp3", events="u")
        self.assertEqual(p.returncode, 0, p.stderr)
        db = self.db.dump()
        self.assertEqual(self.slots(db), {0: (text("alice"), text("ppp3"), u32(0x1A))})
        self.assertEqual(db[ORIG], socket.inet_aton("198.51.100.7"))
        self.assertEqual(db[VIRT], socket.inet_aton("10.0.0.2"))
        self.assertEqual(db[COUNT], u32(1))
        self.assertEqual(db[RECORDED], u32(1))
        flag = os.path.join(self.root, "var/run/dont_update_wantype")
        self.assertTrue(os.path.exists(flag))
        os.unlink(flag)

        # A second call: a bad original address is stored as 0.
        p = self.host(*self.call("vpn.example", "10.0.0.3", "7"), user="bob", link="ppp4", events="u")
        db = self.db.dump()
        self.assertEqual(self.slots(db)[1], (text("bob"), text("ppp4"), u32(7)))
        self.assertEqual(db[ORIG + 1], u32(0))

        p = self.host(*self.call("198.51.100.7", "10.0.0.2", "1a"), link="ppp3", events="d", wait=False)
        self.assertEqual(p.returncode, 0, p.stderr)
        db = self.db.dump()
        self.assertEqual(self.slots(db), {1: (text("bob"), text("ppp4"), u32(7))})
        self.assertEqual(db[COUNT], u32(1))
        self.assertTrue(os.path.exists(flag))

        # An interface in no slot still lowers the count.
        p = self.host(link="ppp8", events="d")
        self.assertEqual(self.db.dump()[COUNT], u32(0))

    def test_debug_notice_names_the_session(self):
        p = self.host(*self.call("198.51.100.7", "10.0.0.2", "1a", "2b"), user="alice", link="ppp3",
                      events="u", before=["debug"])
        self.assertIn("notice: pptplog: ip-up on ppp3: original IP 198.51.100.7, user alice, virtual IP 10.0.0.2, "
                      "peer call 26, local call 43", p.stderr)

    def test_long_option_values_are_cut(self):
        p = self.host("original-ip", "1" * 10000, "peer-vip", "10.0.0.2", user="u" * 300, link="ppp0",
                      events="u")
        self.assertEqual(p.returncode, 0, p.stderr)
        db = self.db.dump()
        self.assertEqual(db[ORIG], u32(0))
        self.assertEqual(db[USER], text("u" * 255))

    def test_no_database_adds_no_options(self):
        shutil.rmtree(os.path.join(self.root, "var"))
        with open(os.path.join(self.root, "var"), "w") as f:
            f.write("not a directory")
        p = self.host(*self.call("198.51.100.7", "10.0.0.2", "1a"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("notice: pptplog: cannot open the configuration database", p.stderr)
        self.assertIn("unrecognized option 'original-ip'", p.stderr)

    def test_concurrent_sessions_from_many_processes(self):
        """Many pppd processes go up, and half of them down again, at the same moment."""
        stay, pairs = 24, 24
        procs = []
        for n in range(stay + pairs):
            events = "u" if n < stay else "ud"
            cmd = self.host_cmd(*self.call("198.51.100.%d" % n, "10.0.1.%d" % n, "%x" % (0x100 + n)),
                                user="user%d" % n, link="ppp%d" % n, events=events, wait=True)
            procs.append(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True, env=self.env))
        try:
            for p in procs:  # every plug-in is loaded before any session starts
                self.assertEqual(p.stdout.readline(), "ready\n")
            for p in procs:
                p.stdin.write("go\n")
                p.stdin.flush()
            for p in procs:
                out, err = p.communicate(timeout=120)
                self.check_clean(err)
                self.assertEqual(p.returncode, 0, err)
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
        db = self.db.dump()
        self.assertEqual(db[COUNT], u32(stay))
        used = self.slots(db)
        self.assertEqual(sorted(used.values()),
                         sorted((text("user%d" % n), text("ppp%d" % n), u32(0x100 + n)) for n in range(stay)))
        for slot, (user, _, _) in used.items():
            n = int(user[4:-1])
            self.assertEqual(db[ORIG + slot], socket.inet_aton("198.51.100.%d" % n))
            self.assertEqual(db[VIRT + slot], socket.inet_aton("10.0.1.%d" % n))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("host", "plugin", "version", "cdbtool"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
