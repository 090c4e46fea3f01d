"""dlassist run for real under a temporary ROUTER_ROOT, with a stand-in
downloader put where /usr/sbin/wget resolves below the root."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dlassist_sandbox import (KEY_DL_ACTION, KEY_DL_INFO, KEY_DL_TYPE,  # noqa: E402
                              Sandbox, process_gone, slurp, wait_for)

# Records its arguments. FAKE_WGET=sleep: writes its job's pid file and waits
# to be killed; finish or fail: puts its job into that list, once the test
# has made wget.release (a real wget ends long after the run that started it;
# a stand-in that ended at once would race that run's own pass over .fail).
STAND_IN = r'''#!/usr/bin/python3
import json, os, sys, time
root = os.environ["ROUTER_ROOT"]
args = sys.argv[1:]
with open(os.path.join(root, "wget.pids"), "a") as f:
    f.write("%d\n" % os.getpid())
job = args[args.index("-f") + 1]
mode = os.environ.get("FAKE_WGET", "record")
if mode == "sleep":
    d = os.path.join(root, "var/run/.dl")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, os.path.basename(job) + ".pid"), "w") as f:
        f.write("%d\n" % os.getpid())
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
elif mode in ("finish", "fail"):
    release = os.path.join(root, "wget.release")
    null = os.open(os.devnull, os.O_WRONLY)  # the run's output ends with the run
    os.dup2(null, 1)
    os.dup2(null, 2)
    deadline = time.monotonic() + 60
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.01)
    with open(os.path.join(root, "var/usb/C/.dlas", "." + mode), "a") as f:
        f.write(job + "\n")
with open(os.path.join(root, "wget.calls"), "a") as f:
    f.write(json.dumps(args) + "\n")
if mode == "sleep":
    time.sleep(120)
'''


def wget_args(job, source, target, cut_dirs):
    return ["-c", "-f", job, "-r", "--glob=off", "-nH", "--cut-dirs=%d" % cut_dirs, "--tries=10",
            "--waitretry=5", "--timeout=15", "--wait=5", source, "-P", target]


class Dlassist(Sandbox):
    def setUp(self):
        super().setUp()
        self.install_downloader(STAND_IN)

    def add_job(self, text, job_type=0):
        self.seed({KEY_DL_INFO: text, KEY_DL_TYPE: job_type})
        return self.run_dlassist("-d").stdout

    def tree(self):
        """Every file below the storage and run directories with its content."""
        files = {}
        for top in ("var/usb", "var/run/.dl"):
            for d, _, names in os.walk(os.path.join(self.root, top)):
                for n in names:
                    with open(os.path.join(d, n), "rb") as f:
                        files[os.path.join(d, n)] = f.read()
        return files


class AddAndStart(Dlassist):
    def test_new_job_is_queued_started_and_listed(self):
        self.add_job("0|x|http://192.0.2.1/a/b/f.iso|/mnt/usb1/Downloads|0|")
        job = self.job("x")
        self.assertEqual(self.read("http_dl/x.dlh"), "http://192.0.2.1/a/b/f.iso\n/mnt/usb1/Downloads\n")
        # Lists hold the router's own paths, whatever ROUTER_ROOT is.
        self.assertEqual(self.read(".queue"), "/var/usb/C/.dlas/http_dl/x.dlh\n")
        self.assertEqual(self.status(job), "Waiting...")
        for d in ("", "/http_dl", "/ftp_dl", "/bt_dl", "/log", "/dl_info"):
            self.assertEqual(os.stat(self.base + d).st_mode & 0o777, 0o700, d)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "var/usb/C/Downloads")))

        out = self.run_dlassist("-t").stdout
        self.assertIn("check_download_as\n", out)
        # The downloader gets the job as the lists name it, and the
        # destination where it is to write.
        self.assertEqual(self.calls(1)[0],
                         wget_args(job, "http://192.0.2.1/a/b/f.iso",
                                   os.path.join(self.root, "mnt/usb1/Downloads"), 1))
        self.assertEqual(self.read_list(".queue"), [])
        self.assertEqual(self.read_list(".dling"), [job])

        out = self.run_dlassist("-s").stdout
        self.assertIn("NO Sched FILE\n", out)
        self.assertEqual(self.read("dl_info/runninginfo_b"),
                         "HTTP|x|Waiting...|http://192.0.2.1/a/b/f.iso|/usb1/Downloads\n")
        self.assertEqual(self.read("dl_info/waitinginfo_b"), "")
        self.assertFalse(os.path.exists(self.path("dl_info/runninginfo")))
        db = self.dump()
        self.assertEqual(db[0x1F0231], (1).to_bytes(4, "little"))
        self.assertEqual(db[0x1F0232], (0).to_bytes(4, "little"))
        self.assertEqual(db[0x1F0233], (0).to_bytes(4, "little"))

    def test_percent_decoding_and_ftp_jobs(self):
        self.add_job("0|%41b|ftp:%2f%2fh%2Fpub/f|/var/usb/C/Down%6coads|0|", job_type=1)
        job = self.job("Ab", "ftp_dl", ".dlf")
        self.assertEqual(self.read("ftp_dl/Ab.dlf"), "ftp://h/pub/f\n/var/usb/C/Downloads\n")
        self.assertEqual(self.read_list(".queue"), [job])

    def test_longest_job_text(self):
        head, tail = "0|long|http://h/", "|/mnt/usb1/D|0|"
        source = "http://h/" + "a" * (1023 - len(head) - len(tail))
        self.add_job(head + source[len("http://h/"):] + tail)
        self.assertEqual(self.read("http_dl/long.dlh"), source + "\n/mnt/usb1/D\n")
        # A longer value is cut to the 1023 characters of the 1024-byte field.
        text = "0|cut|http://h/f|/mnt/usb1/D" + "x" * 2000
        self.add_job(text)
        self.assertEqual(self.read("http_dl/cut.dlh"), "http://h/f\n" + text[17:1023] + "\n")

    def test_refused_jobs_change_nothing(self):
        self.add_job("0|keep|http://h/f|/mnt/usb1/D|0|")
        cases = [
            ("0|../x|http://h/f|/mnt/usb1/D|0|", 0, "Download job refused: Invalid job name"),
            ("0|a%2fb|http://h/f|/mnt/usb1/D|0|", 0, "Download job refused: Invalid job name"),
            ("0|..|http://h/f|/mnt/usb1/D|0|", 0, "Download job refused: Invalid job name"),
            ("0||http://h/f|/mnt/usb1/D|0|", 0, "Download job refused: Invalid job name"),
            ("0|x%00y|http://h/f|/mnt/usb1/D|0|", 0, "Download job refused: Invalid job name"),
            ("0|x%0a/var/usb/C/.dlas/http_dl/keep.dlh|http://h/f|/mnt/usb1/D|0|", 0,
             "Download job refused: Invalid job name"),
            ("0|x|http://h/f%0a/etc|/mnt/usb1/D|0|", 0, "Download job refused: Invalid download source"),
            ("0|x|http://h/f|/etc|0|", 0, "Download job refused: Destination is outside the storage"),
            ("0|x|http://h/f|/mnt/usb1/..%2f..%2fetc|0|", 0,
             "Download job refused: Destination is outside the storage"),
            ("0|x|http://h/f|/var/usb/C/.dlas|0|", 0, "Download job refused: Destination is outside the storage"),
            ("0|x|http://h/f", 0, "Download job refused: Download information is incomplete"),
            ("1|abc|x|http://h/f|/mnt/usb1/D|0|", 0, "Download job refused: Invalid start time"),
            ("1|1313241310|x|http://h/f|/mnt/usb1/D|0|", 0, "Download job refused: Invalid start time"),
            ("%zz|%4", 0, "Download job refused: Download information is incomplete"),
            ("0|x|http://h/f|/mnt/usb1/D|0|", 2, "Unknown download type 2"),
        ]
        before = self.tree()
        for text, job_type, message in cases:
            with self.subTest(text=text):
                out = self.add_job(text, job_type)
                self.assertIn(message + "\n", out)
                self.assertEqual(self.tree(), before)

    def test_job_texts_never_reach_a_shell(self):
        source = "http://h/a;touch${IFS}pwned1`touch pwned2`$(touch pwned3)'\"&&touch pwned4/f"
        dest = "/mnt/usb1/$(touch pwned5);touch pwned6"
        self.seed({KEY_DL_INFO: "0|sh|%s|%s|0|" % (source, dest), KEY_DL_TYPE: 0})
        self.run_dlassist("-d", "-t")
        self.assertEqual(self.calls(1)[0], wget_args(self.job("sh"), source, self.root + dest, 0))
        for d, _, names in os.walk(self.top):
            self.assertFalse([n for n in names if n.startswith("pwned")], d)

    def test_downloader_only_writes_below_the_storage(self):
        # Job files written by someone else, with a destination outside: they
        # start nothing and are paused instead of holding a running slot.
        job = self.make_job("evil", "http://h/f", "/etc")
        good = self.make_job("good", "http://h/g", "/mnt/usb1/D")
        self.write_list(".queue", [job, good])
        out = self.run_dlassist("-t").stdout
        self.assertIn("Destination is outside the storage: /etc\n", out)
        self.assertEqual(self.read_list(".queue"), [])
        self.assertEqual(self.read_list(".dling"), [good])
        self.assertEqual(self.read_list(".dqueue"), [job])
        self.assertEqual(self.status(job), "Destination is outside the storage..Paused...")
        self.assertEqual([c[2] for c in self.calls(1)], [good])

        # After a reboot, such a job found in .dling is paused the same way.
        self.write_list(".dling", [job])
        self.write_list(".dqueue", [])
        self.run_dlassist("-r")
        self.assertEqual(self.read_list(".dling"), [])
        self.assertEqual(self.read_list(".dqueue"), [job])

    def test_missing_keys(self):
        self.assertIn("Can't read Download information\n", self.run_dlassist("-d").stdout)
        self.assertIn("Can't read Download Action parameters\n", self.run_dlassist("-a").stdout)


class Schedule(Dlassist):
    def test_scheduled_job_status_and_move(self):
        self.add_job("1|1304241310|due|http://h/a/f|/mnt/usb1/D|0|")
        self.add_job("1|9912312359|later|http://h/b/f|/mnt/usb1/D|0|")
        due, later = self.job("due"), self.job("later")
        self.assertEqual(self.read("http_dl/due.dlh"), "1304241310\nhttp://h/a/f\n/mnt/usb1/D\n")
        self.assertEqual(self.status(due), "Start Time: Apr 24 13:10 2013")
        self.assertEqual(self.status(later), "Start Time: Dec 31 23:59 2099")
        self.assertEqual(self.read_list(".sched"), [due, later])
        self.assertIsNone(self.read_list(".queue"))

        out = self.run_dlassist("-s").stdout
        self.assertIn("NO DOWNLOADING FILE\n", out)
        self.assertIn("No queue file\n", out)
        self.assertEqual(self.read("dl_info/schedinfo_b"),
                         "HTTP|due|Start Time: Apr 24 13:10 2013|http://h/a/f|/usb1/D\n"
                         "HTTP|later|Start Time: Dec 31 23:59 2099|http://h/b/f|/usb1/D\n")
        self.assertEqual(self.db_int(0x1F0233), 2)

        self.run_dlassist("-t")
        self.assertEqual(self.read("http_dl/due.dlh"), "http://h/a/f\n/mnt/usb1/D\n")
        self.assertEqual(self.read_list(".sched"), [later])
        self.assertEqual(self.read_list(".dling"), [due])
        self.assertEqual(self.calls(1)[0][11], "http://h/a/f")

    def test_start_time_zero_or_unreadable_waits(self):
        zero = self.make_job("zero", "0", "http://h/f", "/mnt/usb1/D")
        junk = self.make_job("junk", "soon", "http://h/f", "/mnt/usb1/D")
        self.write_list(".sched", [zero, self.job("gone"), junk])
        self.run_dlassist("-t")
        self.assertEqual(self.read_list(".sched"), [zero, self.job("gone"), junk])
        self.assertIsNone(self.read_list(".queue"))


class Queue(Dlassist):
    def test_full_download_process(self):
        running = [self.job("r%d" % i) for i in range(20)]
        queued = self.make_job("q", "http://h/f", "/mnt/usb1/D")
        self.write_list(".dling", running)
        self.write_list(".queue", [queued])
        out = self.run_dlassist("-t").stdout
        self.assertIn("Download Process is full\n", out)
        self.assertEqual(self.read_list(".queue"), [queued])
        self.assertEqual(self.read_list(".dling"), running)

        self.write_list(".dling", running[:19])
        out = self.run_dlassist("-t").stdout
        self.assertNotIn("Download Process is full", out)
        self.assertEqual(self.read_list(".dling"), running[:19] + [queued])
        self.assertEqual(self.read_list(".queue"), [])

    def test_queue_runs_until_full_and_skips_bad_entries(self):
        jobs = [self.make_job("j%d" % i, "http://h/f%d" % i, "/mnt/usb1/D") for i in range(3)]
        gone = self.job("gone")
        plain = self.make_job("plain", "file:///etc/passwd", "/mnt/usb1/D")
        self.write_list(".dling", [self.job("r%d" % i) for i in range(16)])
        self.write_list(".queue", [jobs[0], gone, plain, jobs[1], jobs[2]])
        out = self.run_dlassist("-t").stdout
        # A missing job file and a source that is neither HTTP nor FTP start
        # no downloader but still leave the queue.
        self.assertIn("Queue File is not exist!!\n", out)
        self.assertIn("Download Process is full\n", out)
        self.assertEqual(self.read_list(".dling")[16:], [jobs[0], gone, plain, jobs[1]])
        self.assertEqual(self.read_list(".queue"), [jobs[2]])
        self.assertEqual(sorted(c[11] for c in self.calls(2)), ["http://h/f0", "http://h/f1"])

    def test_lines_that_name_no_job_end_processing(self):
        job = self.make_job("a", "http://h/f", "/mnt/usb1/D")
        for first in ("/etc/passwd", self.BASE + "/http_dl/../../../../../etc/passwd", "garbage",
                      self.host(job)):
            with self.subTest(first=first):
                self.write_list(".queue", [first, job])
                self.run_dlassist("-t")
                self.assertEqual(self.read_list(".queue"), [first, job])
                self.assertIsNone(self.read_list(".dling"))


class Retry(Dlassist):
    def test_failures_are_retried_then_paused(self):
        first = self.make_job("first", "http://h/1", "/mnt/usb1/D", status="Failed")
        fourth = self.make_job("fourth", "http://h/4", "/mnt/usb1/D", status="Failed")
        eleventh = self.make_job("eleventh", "http://h/11", "/mnt/usb1/D", status="Failed")
        torrent = self.make_job("t", "/torrents/t.torrent", "/mnt/usb1/D", kind="bt_dl", ext=".dlt",
                                status="Failed")
        other = self.job("other")
        self.write_list(".fail", [first, fourth, eleventh, torrent])
        self.write_list(".dling", [other, first, fourth])
        self.write(".retry", "%s 3\n%s 10\n%s 7\n" % (fourth, eleventh, other))

        self.run_dlassist("-t")
        self.assertEqual(self.read_list(".fail"), [])
        self.assertEqual(self.read_list(".dling"), [other])
        self.assertEqual(self.read_list(".queue"), [first, fourth])
        self.assertEqual(self.read_list(".dqueue"), [eleventh, torrent])
        self.assertEqual(sorted(self.read_list(".retry")),
                         sorted(["%s 7" % other, "%s 1" % first, "%s 4" % fourth]))
        self.assertEqual(self.status(first), "Failed..Waiting for Retrying 1 times...")
        self.assertEqual(self.status(fourth), "Failed..Waiting for Retrying 4 times...")
        self.assertEqual(self.status(eleventh), "Failed..Retry 10 times Failed..Paused...")
        self.assertEqual(self.status(torrent), "Failed..Retry 0 times Failed..Paused...")

    def test_retried_job_runs_again_and_counts_up(self):
        job = self.make_job("a", "http://h/a/f", "/mnt/usb1/D", status="Waiting...")
        self.write_list(".queue", [job])
        for attempt in range(1, 4):
            self.run_dlassist("-t", env={"FAKE_WGET": "fail"})
            open(os.path.join(self.root, "wget.release"), "w").close()
            wait_for(lambda: self.read_list(".fail") == [job], what="the job in .fail")
            os.unlink(os.path.join(self.root, "wget.release"))
            self.run_dlassist("-t")  # the retry puts it back in .queue
            self.assertEqual(self.read_list(".queue"), [job])
            self.assertEqual(self.read_list(".retry"), ["%s %d" % (job, attempt)])
        self.assertTrue(self.status(job).endswith("..Waiting for Retrying 3 times..."))


class Actions(Dlassist):
    def act(self, text):
        self.seed({KEY_DL_ACTION: text})
        out = self.run_dlassist("-a").stdout
        self.assertIn("download_action\n", out)
        return out

    def test_delete_running_jobs_kills_them(self):
        jobs = [self.make_job("r%d" % i, "http://h/%d" % i, "/mnt/usb1/D") for i in range(3)]
        self.write_list(".queue", jobs)
        self.run_dlassist("-t", env={"FAKE_WGET": "sleep"})
        pid_files = [os.path.join(self.root, "var/run/.dl", os.path.basename(j) + ".pid") for j in jobs]
        wait_for(lambda: self.calls(3), what="three downloaders")
        pids = [int(slurp(p)) for p in pid_files]
        for j in jobs:
            self.write(os.path.join("log", os.path.basename(j)), "Downloading")

        self.act("R|D|0|1|")
        self.assertEqual(self.read_list(".dling"), [jobs[2]])
        for job, pid, pid_file in zip(jobs[:2], pids, pid_files):
            wait_for(lambda: process_gone(pid), what="the killed downloader")
            self.assertFalse(os.path.exists(self.host(job)))
            self.assertFalse(os.path.exists(pid_file))
            self.assertFalse(os.path.exists(self.path("log/" + os.path.basename(job))))
        self.assertFalse(process_gone(pids[2]))
        self.assertTrue(os.path.exists(self.host(jobs[2])))

    def test_positions_follow_the_list_the_user_saw(self):
        a, b, c = (self.make_job(n, "http://h/" + n, "/mnt/usb1/D") for n in "abc")
        s = [self.make_job("s%d" % i, "1304241310", "http://h/s", "/mnt/usb1/D") for i in range(3)]
        # Positions name the jobs of the list as shown before the first
        # action, whichever lists the earlier actions moved jobs between.
        cases = [
            # text, lists before, lists after
            ("W|P|0|1|", {".queue": [a, b, c]}, {".queue": [c], ".dqueue": [a, b]}),
            ("W|P|0|2|", {".queue": [a, b], ".dqueue": [c]}, {".queue": [b], ".dqueue": [a, c]}),
            ("W|R|1|2|", {".queue": [a], ".dqueue": [b, c]}, {".queue": [a, b, c], ".dqueue": []}),
            ("W|S|1|2|", {".queue": [a], ".dqueue": [b, c]}, {".queue": [a, b, c], ".dqueue": []}),
            ("W|R|0|2|", {".queue": [a, b], ".dqueue": [c]}, {".queue": [b, a, c], ".dqueue": []}),
            ("W|R|0|1|", {".queue": [a, b, c]}, {".queue": [c, a, b]}),
            ("W|D|1|3|", {".queue": [a, b], ".dqueue": [c]}, {".queue": [a], ".dqueue": [c]}),
            ("S|S|0|1|", {".sched": s}, {".sched": [s[2]], ".queue": [s[0], s[1]]}),
            ("S|R|0|1|", {".sched": s}, {".sched": [s[2]], ".queue": [s[0], s[1]]}),
            ("R|D|7|", {".dling": [a]}, {".dling": [a]}),
            ("X|D|0|", {".dling": [a]}, {".dling": [a]}),
            ("S|P|1|", {".sched": s}, {".sched": [s[0], s[2]], ".dqueue": [s[1]]}),
        ]
        for text, before, after in cases:
            with self.subTest(text=text):
                for name in (".queue", ".dqueue", ".sched", ".dling"):
                    self.write_list(name, before.get(name, []))
                for job in s:
                    with open(self.host(job), "w") as f:
                        f.write("1304241310\nhttp://h/s\n/mnt/usb1/D\n")
                self.act(text)
                for name, jobs in after.items():
                    self.assertEqual(self.read_list(name), jobs, name)

        # A paused scheduled job lost its start time (the last case).
        self.assertEqual(slurp(self.host(s[1])), "http://h/s\n/mnt/usb1/D\n")
        self.assertEqual(slurp(self.host(s[0])), "1304241310\nhttp://h/s\n/mnt/usb1/D\n")
        self.assertEqual(self.status(s[1]), "Paused")
        self.assertEqual(self.status(c), "Waiting...")

    def test_a_move_cut_short_is_completed_by_the_next_run(self):
        # The pause stops after the job left .queue (its target cannot be
        # opened), as a power cut between the two steps leaves it.
        a, b = (self.make_job(n, "http://h/" + n, "/mnt/usb1/D") for n in "ab")
        self.write_list(".queue", [a, b])
        os.mkdir(self.path(".dqueue"))
        self.act("W|P|0|")
        self.assertEqual(self.read_list(".queue"), [b])
        os.rmdir(self.path(".dqueue"))
        # Any run completes it before its own operation reads the lists.
        self.run_dlassist("-s")
        self.assertEqual(self.read_list(".queue"), [b])
        self.assertEqual(self.read_list(".dqueue"), [a])
        self.assertFalse(os.path.exists(self.path(".move")))
        self.assertEqual([line.split("|")[1] for line in self.read("dl_info/waitinginfo_b").splitlines()],
                         ["b", "a"])

    def test_unreadable_actions(self):
        for text, message in (("X|D|0|", "Unknown download list: X|D|0|\n"),
                              ("R|Q|0|", "Unknown download action: R|Q|0|\n")):
            self.assertIn(message, self.act(text))


class Deletion(Dlassist):
    def test_marked_jobs_are_deleted_everywhere(self):
        a = self.make_job("a", "http://h/f", "/mnt/usb1/D", status="Finished")
        longer = self.make_job("a.dlh", "http://h/g", "/mnt/usb1/D")  # its path starts with a's path
        for name in (".del", ".finish", ".dqueue", ".sched"):
            self.write_list(name, [a, longer] if name == ".dqueue" else [a])
        self.write(".retry", "%s 2\n%s 5\n" % (a, longer))
        self.run_dlassist("-t")
        for name in (".del", ".finish", ".sched"):
            self.assertEqual(self.read_list(name), [], name)
        self.assertEqual(self.read_list(".dqueue"), [longer])
        self.assertEqual(self.read_list(".retry"), ["%s 5" % longer])
        self.assertFalse(os.path.exists(self.host(a)))
        self.assertFalse(os.path.exists(self.path("log/a.dlh")))
        self.assertTrue(os.path.exists(self.host(longer)))

    def test_deletion_never_leaves_the_job_directories(self):
        victim = os.path.join(self.root, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        entry = self.BASE + "/http_dl/../../../../../victim"
        self.write_list(".del", [entry])
        self.run_dlassist("-t")
        self.assertTrue(os.path.exists(victim))
        self.assertEqual(self.read_list(".del"), [entry])


class PlantedLinks(Dlassist):
    """The storage is outside input: links planted on it never lead dlassist
    out of its tree."""

    def outside_tree(self):
        outside = os.path.join(self.top, "outside")
        files = {}
        for d, _, names in os.walk(outside):
            for n in names:
                files[os.path.join(d, n)] = slurp(os.path.join(d, n))
        return files

    def test_links_in_place_of_directories_and_files(self):
        outside = os.path.join(self.top, "outside")
        job = self.job("x")

        def link_dir(rel):
            def plant():
                os.makedirs(outside, exist_ok=True)
                with open(os.path.join(outside, "x.dlh"), "w") as f:
                    f.write("victim\n")
                with open(os.path.join(outside, ".queue"), "w") as f:
                    f.write(job + "\n")
                path = self.path(rel)
                shutil.rmtree(path, ignore_errors=True)
                os.symlink(outside, path)
            return plant

        def link_status():
            os.makedirs(outside, exist_ok=True)
            with open(os.path.join(outside, "other"), "w") as f:
                f.write("victim\n")
            os.symlink(os.path.join(outside, "other"), self.path("log/x.dlh"))

        cases = [
            # name, what is planted, lists before, option
            ("job directory, deleted job", link_dir("http_dl"), {".del": [job]}, "-t"),
            ("status file, retry note", link_status, {".fail": [job]}, "-t"),
            ("status directory, retry note", link_dir("log"), {".fail": [job]}, "-t"),
        ]
        for name, plant, lists, option in cases:
            with self.subTest(name):
                shutil.rmtree(self.base, ignore_errors=True)
                shutil.rmtree(outside, ignore_errors=True)
                self.run_dlassist("-s")  # makes the tree
                self.make_job("x", "http://h/f", "/mnt/usb1/D")
                for list_name, jobs in lists.items():
                    self.write_list(list_name, jobs)
                plant()
                before = self.outside_tree()
                self.run_dlassist(option)
                self.assertEqual(self.outside_tree(), before)

    def test_link_in_place_of_the_base_directory(self):
        outside = os.path.join(self.top, "outside")
        os.makedirs(os.path.dirname(self.base))
        os.makedirs(os.path.join(outside, "http_dl"))
        job = self.job("x")
        for name, text in ((".queue", job + "\n"), (".del", job + "\n"),
                           ("http_dl/x.dlh", "http://h/f\n/mnt/usb1/D\n")):
            with open(os.path.join(outside, name), "w") as f:
                f.write(text)
        os.symlink(outside, self.base)
        before = self.outside_tree()
        out = self.run_dlassist("-t", "-s").stdout
        self.assertIn("Create /var/usb/C/.dlas failed\n", out)
        self.assertEqual(self.outside_tree(), before)
        self.assertFalse(os.path.exists(os.path.join(self.root, "wget.calls")))


class Publish(Dlassist):
    def test_status_lists_quote_and_cut(self):
        quoted = self.make_job("it's", "http://h/a'b\"c", "/mnt/usb1/say \"hi\"", status="Downloading 5%\nmore")
        torrent = self.make_job("t", "/torrents/linux.torrent", "/var/usb/C/Downloads", kind="bt_dl",
                                ext=".dlt")
        gone = self.job("gone")
        paused = self.make_job("p", "ftp://h/" + "x" * 80, "/mnt/usb1/" + "d" * 40, status="Paused")
        self.write_list(".dling", [quoted, torrent, gone])
        self.write_list(".dqueue", [paused])
        self.run_dlassist("-s")
        self.assertEqual(self.read("dl_info/runninginfo_b"),
                         "HTTP|it's|Downloading 5%|http://h/a\\\\'b\\\\\"c|/usb1/say \\\\\"hi\\\\\"\n"
                         "BT|t|Unknown Status|linux.torrent|/var/usb/C/Downloads\n"
                         "HTTP|gone|Unknown Status|Unknown|Unknown\n")
        self.assertEqual(self.read("dl_info/waitinginfo_b"),
                         "HTTP|p|Paused|" + ("ftp://h/" + "x" * 80)[:63] + "|" + ("/usb1/" + "d" * 40)[:31] + "\n")
        db = self.dump()
        self.assertEqual(db[0x1F0231], (3).to_bytes(4, "little"))
        self.assertEqual(db[0x1F0232], (1).to_bytes(4, "little"))

    def test_missing_lists_publish_zero(self):
        self.seed({0x1F0231: 4, 0x1F0232: 4, 0x1F0233: 4})
        out = self.run_dlassist("-s").stdout
        self.assertEqual(out, "NO DOWNLOADING FILE\nNo queue file\nNO Sched FILE\n")
        db = self.dump()
        for key in (0x1F0231, 0x1F0232, 0x1F0233):
            self.assertEqual(db[key], (0).to_bytes(4, "little"))

    def test_download_log_lines(self):
        self.write("dl.log", "first line\n" + "x" * 1500 + "\n\nlast, no newline")
        self.run_dlassist("-g")
        db = self.dump()
        self.assertEqual(db[0x1F0234], (4).to_bytes(4, "little"))
        self.assertEqual(db[0x1F0270], b"first line\0")
        self.assertEqual(db[0x1F0271], b"x" * 1023 + b"\0")
        self.assertEqual(db[0x1F0272], b"\0")
        self.assertEqual(db[0x1F0273], b"last, no newline\0")

        os.remove(self.path("dl.log"))
        self.run_dlassist("-g")
        self.assertEqual(self.db_int(0x1F0234), 0)


class Reboot(Dlassist):
    def test_restart_kills_old_downloaders_and_starts_running_jobs(self):
        old = subprocess.Popen(["sleep", "60"])
        hidden = subprocess.Popen(["sleep", "60"])
        for proc in (old, hidden):
            self.addCleanup(proc.wait)
            self.addCleanup(proc.kill)
        pid_dir = os.path.join(self.root, "var/run/.dl")
        os.makedirs(pid_dir)
        with open(os.path.join(pid_dir, "old.dlh.pid"), "w") as f:
            f.write("%d\n" % old.pid)
        with open(os.path.join(pid_dir, ".hidden.pid"), "w") as f:
            f.write("%d\n" % hidden.pid)
        jobs = [self.make_job(n, "http://h/%s/f" % n, "/mnt/usb1/D") for n in ("a", "b")]
        self.write_list(".dling", jobs)

        p = subprocess.Popen([self.DLASSIST, "-r"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=self.env, text=True)
        # While it waits before the second job, the first downloader has
        # ended: it must not linger as a zombie of dlassist.
        self.calls(1)
        time.sleep(0.3)
        zombies = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if fields[0] == "Z" and int(fields[1]) == p.pid:
                    zombies.append(entry)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, out + err)
        self.assertNotIn("Sanitizer", err)
        self.assertEqual(zombies, [])

        self.assertEqual(old.wait(timeout=10), -signal.SIGKILL)
        self.assertIsNone(hidden.poll())
        self.assertEqual(sorted(os.listdir(pid_dir)), [".hidden.pid"])
        self.assertEqual(sorted(c[2] for c in self.calls(2)), jobs)
        self.assertEqual(self.read_list(".dling"), jobs)

    def test_restart_without_state(self):
        out = self.run_dlassist("-r").stdout
        self.assertEqual(out, "Open DL PID DIR failed\nFailed to restart download job after booting!!\n")


class Options(Dlassist):
    def test_options_run_in_order_and_unknown_ones_stop(self):
        self.seed({KEY_DL_INFO: "0|x|http://h/a/f|/mnt/usb1/D|0|", KEY_DL_TYPE: 0})
        p = self.run_dlassist("-t", "-x", "-d", check=False)
        self.assertEqual(p.returncode, 255)
        self.assertIn("check_download_as\n", p.stdout)
        self.assertFalse(os.path.exists(self.host(self.job("x"))))

        self.run_dlassist("-d", "-t", "-s")
        self.assertEqual(self.read_list(".dling"), [self.job("x")])
        self.assertEqual(self.db_int(0x1F0231), 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dlassist", required=True)
    parser.add_argument("--cdbtool", required=True)
    args, rest = parser.parse_known_args()
    Sandbox.DLASSIST = args.dlassist
    Sandbox.CDBTOOL = args.cdbtool
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
