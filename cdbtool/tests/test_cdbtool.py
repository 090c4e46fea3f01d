"""cdbtool driven through its batch mode: scripts and expected transcripts."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

CDBTOOL = None
# The program's own path, which it prints in its usage (CDBTOOL may be a
# script that runs it under an emulator).
PROGRAM = os.environ.get("CDBTOOL_PROGRAM")
# The tool's byte order: the target's in a cross build.
ORDER = os.environ.get("ROUTER_BYTE_ORDER") or sys.byteorder


def num(value, size=4):
    """The bytes of an integer as the database keeps it."""
    return value.to_bytes(size, ORDER, signed=value < 0)


def shown(data):
    """How cdbtool prints a value of 1, 2 or 4 bytes it read."""
    text = " ".join("%02X" % b for b in data)
    signed = int.from_bytes(data, ORDER, signed=True)
    unsigned = int.from_bytes(data, ORDER)
    if len(data) == 4:
        return "%s (%d / %du / 0x%08X / %s)" % (text, signed, unsigned, unsigned, ".".join(map(str, data)))
    return "%s (%d / %du / 0x%0*X)" % (text, signed, unsigned, 2 * len(data), unsigned)
BANNER = "CfgDB Tool 1.1.0.141, type 'h' for commands list\n"

HELP = (" h [of|rf|wf|err]\n q\t\tquit the program\n op [fd#]\t\topen or switch fd\n"
        " of [val]\tset/get open flags\n rf [val]\tset/get read flags\n"
        " wf [val]\tset/get write flags\n rs [val]\tset/get read size\n"
        " id [cdbid]\tset/get target cdbid\n rd [!|val]\tread(&verify) cdbid\n"
        " wr [!]val\twrite cdbid\n rm [!]cdbid\tremove cdbid\n dp [file]\tdump all entries\n"
        " fd file\tfeed data from file\n cl [val]\tclose(&verify)\n")


class Sandbox(unittest.TestCase):
    """Each test runs under its own ROUTER_ROOT with its own database root."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="cdbtool-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.db = os.path.join(self.top, "db")
        os.makedirs(self.db)
        self.env = dict(os.environ, ROUTER_ROOT=os.path.join(self.top, "root"))

    def run_tool(self, script, *args, root=None, timeout=120):
        cmd = [CDBTOOL, "-b", "-r", root or self.db, *args]
        p = subprocess.run(cmd, input=script, capture_output=True, text=True,
                           env=self.env, timeout=timeout)
        return p.returncode, p.stdout, p.stderr


# Each row: name, script, expected standard output after the banner, expected
# check stream (standard error), exit status.
TRANSCRIPTS = [
    ("missing key read with ! passes",
     "op\nid 1e2210\nrd !\nq\n",
     "open=1\nread=-61\nclose fd0=0\n\n", "", 0),
    ("existing key read with ! counts an error",
     "op\nid 1e2210\nwr 7\nrd !\nq\n",
     "open=1\nwrite=4\nread=4\n" + shown(num(7)) + "\nclose fd0=0\n\n",
     "!!! not matched (0x001E2210)\n!!! 1 error(s)\n", 1),
    ("quoted text stores its NUL",
     "op\nid 10\nwr \"abc\nrd \"abc\nq\n",
     "open=1\nwrite=4\nread=4\n" + shown(b"abc\0") + "\nabc\n"
     "close fd0=0\n\n", "", 0),
    ("short integers and addresses",
     "op\nid 11\nwr 5@2\nrd 5@2\nwr -1@1\nrd\nwr {192.168.1.1}\nrd {192.168.1.1}\nq\n",
     "open=1\nwrite=2\nread=2\n" + shown(num(5, 2)) + "\nwrite=1\nread=1\nFF (-1 / 255u / 0xFF)\n"
     "write=4\nread=4\n" + shown(bytes([192, 168, 1, 1])) + "\n"
     "close fd0=0\n\n", "", 0),
    ("other lengths print a plain newline",
     "op\nid 12\nwr @3 1 2\nrd @3 1 2\nwr \"hello world\nrd\nq\n",
     "open=1\nwrite=3\nread=3\n01 02 00 \nwrite=12\nread=12\n"
     "68 65 6C 6C 6F 20 77 6F 72 6C 64 00 \nhello world\nclose fd0=0\n\n", "", 0),
    ("read compares bytes",
     "op\nid 13\nwr 1\nrd 2\nrd 1@1\nq\n",
     "open=1\nwrite=4\nread=4\n" + shown(num(1)) + "\n"
     "read=4\n" + shown(num(1)) + "\nclose fd0=0\n\n",
     "!!! not matched (0x00000013)\n!!! not matched (0x00000013)\n!!! 2 error(s)\n", 1),
    ("read size cuts, read flags apply",
     "op\nid 14\nwr \"abcdef\nrs 3\nrd\nrs 4\nrf 0x0204\nrd\nq\n",
     "open=1\nwrite=7\nread=7\n61 62 63 \nread=7\n" + shown(b"abc\0") + "\n"
     "abc\nclose fd0=0\n\n", "", 0),
    ("expected write failures",
     "op\nid 15\nwr !-22 1\nwf 0x1000\nwr !-22 1\nwr 1\nq\n",
     "open=1\nwrite=4\nwrite=-22\nwrite=-22\nclose fd0=0\n\n",
     "!!! unexpected write (0x00000015), rc=4\n!!! unexpected write (0x00000015), rc=-22\n!!! 2 error(s)\n", 1),
    ("write flags with remove",
     "op\nid 16\nwr 1\nwf 0x100\nwr !0 1\nrd !\nq\n",
     "open=1\nwrite=4\nremove=0\nread=-61\nclose fd0=0\n\n", "", 0),
    ("remove checks",
     "op\nid 17\nwr 1\nrm 17\nrm !17\nrm 17\nq\n",
     "open=1\nwrite=4\nremove=0\nremove=-61\nremove=-61\nclose fd0=0\n\n",
     "!!! remove error (0x00000017)\n!!! 1 error(s)\n", 1),
    ("rm without a key removes nothing",
     "op\nid 0\nwr 1\nrm\nrm !\nrm zz\nrd 1\nq\n",
     "open=1\nwrite=4\nread=4\n" + shown(num(1)) + "\nclose fd0=0\n\n",
     "!!! rm needs a key ()\n!!! rm needs a key ()\n!!! rm needs a key (zz)\n!!! 3 error(s)\n", 1),
    ("parameters print without a value",
     "of\nrf 0x8004\nrf\nwf\nrs\nid 80300110\nid\nq\n",
     "oflag=0x0000\nrflag=0x8004\nwflag=0x0000\nrsize=0\ncdbid=0x80300110\n\n", "", 0),
    ("slots: open, switch, close with code, reset",
     "op\nop\nop 0\nop 9\nrf 4\ncl\nrf\ncl -9\ncl 0\nop 1\nq\n",
     "open=1\nopen=2\nswitch to fd[0]=1\nswitch to fd[0]=1\nclose=0\nrflag=0x0000\nclose=-9\nclose=-9\n"
     "switch to fd[1]=2\nclose fd1=0\n\n",
     "!!! close code not matched (-9)\n!!! 1 error(s)\n", 1),
    ("comments, echoes, unknown words, shell",
     "# a comment\n\n#> step one\nzz 1\n! exit 3\n! true\nq\n",
     "shell=3\nshell=0\n\n", "step one\nUnknown command (zz)!\n!!! \"exit 3\" return 3\n!!! 1 error(s)\n", 1),
    ("end of input ends the session like q",
     "op\nid 18\nwr 1\n",
     "open=1\nwrite=4\nclose fd0=0\n\n", "", 0),
    ("bad values are refused and counted",
     "op\nid 19\nwr 12x\nwr {1.2.3}\nrd !\nq\n",
     "open=1\nread=-61\nclose fd0=0\n\n",
     "!!! bad value (12x)\n!!! bad value ({1.2.3})\n!!! 2 error(s)\n", 1),
    ("help texts",
     "h\nh of\nh wf\nq\n",
     HELP + " CDB_O_EXCL\t0080\n CDB_O_TRUNC\t0280\n"
     " CDB_W_ZERO\t0001\n CDB_W_0xFF\t0002\n CDB_W_ZSTR\t0004\n CDB_W_NONE\t0008\n"
     " CDB_W_RMID\t0100\n CDB_W_EDIT\t0200\n CDB_W_SNUM\t4000\n CDB_W_UNUM\t8000\n\n", "", 0),
    ("help of read flags and return codes",
     "h rf\nh err\nq\n",
     " CDB_R_ZERO\t0001\n CDB_R_0xFF\t0002\n CDB_R_ZSTR\t0004\n CDB_R_NONE\t0008\n"
     " CDB_R_TRUNC\t0100\n CDB_R_TRUNCZ\t0200\n CDB_R_EXPAND\t0400\n CDB_R_SNUM\t4000\n"
     " CDB_R_UNUM\t8000\n"
     " CDB_RC_SUCCESS\t   0\n CDB_RC_NOID\t -61\n CDB_RC_BUFFER\t-105\n CDB_RC_OPENED\t -24\n"
     " CDB_RC_OPENFAIL\t -13\n CDB_RC_BADFD\t  -9\n CDB_RC_EINVAL\t -22\n CDB_RC_OTHERS\t  -5\n\n", "", 0),
]


class Transcripts(Sandbox):
    def test_transcripts(self):
        for name, script, out, chk, status in TRANSCRIPTS:
            with self.subTest(name):
                db = tempfile.mkdtemp(dir=self.top)
                rc, stdout, stderr = self.run_tool(script, root=db)
                self.assertEqual(stdout, BANNER + out)
                self.assertEqual(stderr, chk)
                self.assertEqual(rc, status)

    def test_verbose_sends_checks_to_stdout_and_echoes_settings(self):
        rc, out, err = self.run_tool("rf 4\n#> note\nop\nid 1\nrd 1\nq\n", "-v")
        self.assertEqual(out, BANNER + "rflag=0x0004\nnote\nopen=1\ncdbid=0x00000001\nread=-61\n"
                         "!!! not matched (0x00000001)\nclose fd0=0\n\n!!! 1 error(s)\n")
        self.assertEqual(err, "")
        self.assertEqual(rc, 1)

    def test_prompt_outside_batch_mode(self):
        p = subprocess.run([CDBTOOL, "-r", self.db], input="op\nq\n", capture_output=True,
                           text=True, env=self.env, timeout=60)
        self.assertEqual(p.stdout, BANNER + "~open=1\n~close fd0=0\n\n")

    def test_usage(self):
        p = subprocess.run([CDBTOOL, "-h"], capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(p.returncode, 255)
        self.assertEqual(p.stdout, (
            "Usage: %s [options]\n -b         batch mode, no prompt\n -E [range] run endurance test\n"
            " -h         show this help\n -r [dir]   use another config root\n -s [seed]  set random seed\n"
            " -S [count] run stress test\n -v         verbose mode\n") % (PROGRAM or CDBTOOL))

    def test_overlong_line_is_refused_whole(self):
        rc, out, err = self.run_tool("op\nid 1\nwr \"" + "x" * 600 + "\nrd !\nq\n")
        self.assertEqual(out, BANNER + "open=1\nread=-61\nclose fd0=0\n\n")
        self.assertIn("line too long", err)
        self.assertEqual(rc, 1)


class DumpAndFeed(Sandbox):
    SCRIPT = ("op\nid 0\nwr 1\nid 30000a\nwr \"http://acs.example:7547/\nid 80300110\nwr 5@1\n"
              "id 7fffffff\nwr @0\nid 300100\nwr @1100 1 2 3\nid ffffffff\nwr {10.0.0.1}\n")

    def test_dump_fed_into_an_empty_database_gives_the_same_entries(self):
        first = os.path.join(self.top, "first.dump")
        second = os.path.join(self.top, "second.dump")
        rc, out, err = self.run_tool(self.SCRIPT + "dp %s\nq\n" % first)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("dump=6\n", out)
        with open(first) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "# cdbtool 1.1.0.141")
        self.assertEqual(lines[-1], "#EOF 6")
        self.assertEqual(lines[1], "00000000   4 " + num(1).hex().upper())
        self.assertEqual(lines[3], "00300100 44C 010203" + "00" * 1097)  # longer than the walk buffer
        self.assertEqual(lines[5], "80300110   1 05")

        empty = os.path.join(self.top, "empty")
        os.makedirs(empty)
        rc, out, err = self.run_tool("op\nfd %s\ndp %s\nq\n" % (first, second), root=empty)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("feed=6\ndump=6\n", out)
        with open(first) as a, open(second) as b:
            self.assertEqual(a.read(), b.read())

    def test_dump_to_stdout_has_no_header(self):
        rc, out, _ = self.run_tool("op\nid 5\nwr 2@2\ndp\nq\n")
        self.assertEqual(out, BANNER + "open=1\nwrite=2\n00000005   2 " + num(2, 2).hex().upper()
                         + "\ndump=1\nclose fd0=0\n\n")

    def test_feed_skips_comments_stops_at_eof_and_reports_bad_lines(self):
        feed = os.path.join(self.top, "in.dump")
        with open(feed, "w") as f:
            f.write("# cdbtool 1.1.0.141\n00000001   1 0A\n# note\n00000002   2 0A\n"
                    "00000003   2 0b0c\n#EOF 3\n00000004   1 01\n")
        rc, out, err = self.run_tool("op\nfd %s\ndp\nq\n" % feed)
        self.assertEqual(out, BANNER + "open=1\nfeed=2\n00000001   1 0A\n00000003   2 0B0C\ndump=2\n"
                         "close fd0=0\n\n")
        self.assertEqual(err, "!!! bad line 4 in %s\n!!! 1 error(s)\n" % feed)

    def test_dump_file_is_private_and_never_written_through_a_link(self):
        victim = os.path.join(self.top, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        for name, plant in (("link", lambda tmp: os.symlink(victim, tmp)),
                            ("hard link", lambda tmp: os.link(victim, tmp)),
                            ("left over", lambda tmp: open(tmp, "w").close()),
                            ("nothing", lambda tmp: None)):
            with self.subTest(name):
                dump = os.path.join(self.top, "db.dump")
                plant(dump + ".tmp")
                rc, out, err = self.run_tool("op\nid 5\nwr 2@2\ndp %s\nq\n" % dump)
                self.assertEqual((rc, err), (0, ""))
                self.assertIn("dump=1\n", out)
                st = os.lstat(dump)
                self.assertEqual(st.st_mode & 0o7777, 0o600)
                self.assertEqual(st.st_nlink, 1)
                self.assertFalse(os.path.lexists(dump + ".tmp"))
                with open(victim) as f:
                    self.assertEqual(f.read(), "keep")
                os.remove(dump)

    def test_files_that_cannot_be_opened(self):
        missing = os.path.join(self.top, "nope", "x.dump")
        rc, out, err = self.run_tool("op\nfd %s\ndp %s\nq\n" % (missing, missing))
        self.assertIn("feed=-1\ndump=-1\n", out)
        self.assertEqual(err, "!!! Cannot open %s\n!!! Cannot open %s\n" % (missing, missing))


STRESS = re.compile(r"^STRESS: rd=(\d+), wr=(\d+), \(ok=(\d+) ng=(\d+)/rm=(\d+)\), "
                    r"\(mk=(\d+) kp=(\d+) ow=(\d+)\), \(g1=(\d+) g2=(\d+) g4=(\d+) gx=(\d+)\)\n$")


class LoadTests(Sandbox):
    def stress(self, db):
        p = subprocess.run([CDBTOOL, "-r", db, "-s", "7", "-S", "3"], capture_output=True, text=True,
                           env=self.env, timeout=600)
        return p

    def test_stress_prints_seed_and_a_consistent_line(self):
        p = self.stress(self.db)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, "Seed=7\n")
        m = STRESS.match(p.stderr)
        self.assertIsNotNone(m, p.stderr)
        rd, wr, ok, ng, rm, mk, kp, ow, g1, g2, g4, gx = map(int, m.groups())
        self.assertEqual((rd, wr), (3000, 3000))
        self.assertEqual((ok + ng, mk + kp + ow, g1 + g2 + g4 + gx), (wr, rd, wr))
        self.assertEqual((ng, rm), (0, 0))
        self.assertLessEqual(abs(kp - ow), 1)
        # The same seed on a fresh database gives the same run.
        other = os.path.join(self.top, "other")
        os.makedirs(other)
        self.assertEqual(self.stress(other).stderr, p.stderr)

    def test_stress_reports_a_failing_open(self):
        p = subprocess.run([CDBTOOL, "-r", os.path.join(self.top, "missing"), "-S", "2"],
                           capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(p.stderr, "open fail (-13)\n")
        self.assertEqual(p.returncode, 256 - 13)

    def test_endurance_runs_until_an_open_fails(self):
        proc = subprocess.Popen([CDBTOOL, "-r", self.db, "-E", "0x20000000"], stdout=subprocess.PIPE,
                                text=True, env=self.env)
        try:
            lines = [proc.stdout.readline() for _ in range(4)]
            self.assertEqual(lines[0], "END 2001.0 \\\n")
            self.assertRegex(lines[1], r"^END 2001\.0 / rd=1000\n$")
            self.assertEqual(lines[2], "END 2001.1 \\\n")
            self.assertRegex(lines[3], r"^END 2001\.1 / rd=2000\n$")
            shutil.rmtree(self.db)
            rest = proc.stdout.read()
            self.assertEqual(proc.wait(timeout=120), 256 - 13)
            self.assertTrue(rest.endswith("open fail (-13)\n"), rest[-200:])
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
            proc.stdout.close()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
class FullDisk(Sandbox):
    def test_full_disk_fails_cleanly_and_keeps_what_was_written(self):
        # A 400 KiB file system in a private mount namespace; write 1000-byte
        # values until the disk is full, then read everything back.
        script = "op\n" + "".join("id %x\nwr @1000 %d\n" % (0x100 + i, i & 0xFF) for i in range(600))
        script += "dp %s/after.dump\nq\n" % self.top
        inner = ("mount -t tmpfs -o size=400k tmpfs %s && %s -b -r %s" % (self.db, CDBTOOL, self.db))
        p = subprocess.run(["unshare", "--mount", "sh", "-c", inner], input=script, capture_output=True,
                           text=True, env=self.env, timeout=300)
        results = re.findall(r"^write=(-?\d+)$", p.stdout, re.M)
        self.assertIn("-5", results, p.stdout[-500:] + p.stderr[-500:])
        first_fail = results.index("-5")
        self.assertGreater(first_fail, 10)
        # Every write that reported success is in the dump, whole.
        with open(os.path.join(self.top, "after.dump")) as f:
            entries = [l for l in f.read().splitlines() if not l.startswith("#")]
        ok_writes = results.count("1000")
        self.assertEqual(len(entries), ok_writes)
        for line in entries:
            key = int(line[:8], 16)
            self.assertEqual(line[13:15], "%02X" % ((key - 0x100) & 0xFF))
            self.assertEqual(len(line), 13 + 2000)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cdbtool", required=True)
    args, rest = parser.parse_known_args()
    CDBTOOL = os.path.abspath(args.cdbtool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
