#!/usr/bin/python3
"""--help and --version of every program, and the usage errors beside them.

Each program answers --help and --version (as its first argument) on stdout
with status 0 before any other start-up work: run under an empty ROUTER_ROOT
and an empty working directory without HOME, it must leave both empty and say
nothing on stderr. Any other argument, even one that looks like --help, keeps
the program's own usage error.

Environment (set by CTest): <NAME>_BIN for every program below (the name upper
case, "-" as "_"), ROUTER_VERSION (the project's version) and
ROUTER_SOURCE_DIR (the source tree, to check the commit against when it is a
git checkout).
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

PROGRAMS = ("quillon", "quillon-notify", "modemwatch", "dlassist", "cdbtool", "stascan", "stadump", "apdump",
            "sitesurvey", "sitesurvey5g", "clisync")
VERSION = os.environ.get("ROUTER_VERSION", "")
SOURCE_DIR = os.environ.get("ROUTER_SOURCE_DIR", "")


def binary(name):
    path = os.environ.get(name.upper().replace("-", "_") + "_BIN", "")
    return os.path.abspath(path) if path else ""


class Sandbox:
    """An empty ROUTER_ROOT and an empty working directory, without HOME."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="program-help-")
        self.root = os.path.join(self.top, "root")
        self.cwd = os.path.join(self.top, "cwd")
        os.mkdir(self.root)
        os.mkdir(self.cwd)
        self.env = {k: v for k, v in os.environ.items() if k != "HOME"}
        self.env["ROUTER_ROOT"] = self.root

    def run(self, name, *args, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        return subprocess.run([binary(name), *args], env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, timeout=60, **kw)

    def left_behind(self):
        found = []
        for top in (self.root, self.cwd):
            for path, dirs, files in os.walk(top):
                found += [os.path.relpath(os.path.join(path, n), self.top) for n in dirs + files]
        return found

    def cleanup(self):
        shutil.rmtree(self.top, ignore_errors=True)


class ProgramHelp(unittest.TestCase):
    def setUp(self):
        missing = [name for name in PROGRAMS if not os.access(binary(name), os.X_OK)]
        if missing or not VERSION:
            self.fail("not set by CTest: %s" % (missing or "ROUTER_VERSION"))
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)

    def answer(self, name, option):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        p = box.run(name, option)
        self.assertEqual((p.returncode, p.stderr), (0, ""), p.stdout)
        self.assertEqual(box.left_behind(), [])
        return p.stdout

    def version_line(self, name, text):
        m = re.fullmatch(r"%s \(Quillon router userland\) %s \(commit ([0-9a-f]{7,40}|unknown)\)\n"
                         % (re.escape(name), re.escape(VERSION)), text)
        self.assertIsNotNone(m, text)
        return m.group(1)

    def test_every_program_answers_help_and_version_and_touches_nothing(self):
        commits = set()
        for name in PROGRAMS:
            with self.subTest(name):
                version = self.answer(name, "--version")
                commits.add(self.version_line(name, version))

                help_text = self.answer(name, "--help")
                self.assertTrue(help_text.startswith("Usage: %s" % name), help_text)
                for word in ("--help", "--version", "$ROUTER_ROOT"):
                    self.assertIn(word, help_text)
                # Where it reads its settings: the database or the driver's files.
                self.assertRegex(help_text, r"/var/cfgdb|/etc/Quillon/conf/param\.xml")
                self.assertTrue(help_text.endswith("\n" + version), help_text[-200:])
        self.assertEqual(len(commits), 1, commits)
        self.check_commit(commits.pop())

    def check_commit(self, commit):
        """The commit is the source tree's own when that is a git checkout."""
        git = shutil.which("git")
        if not git or not SOURCE_DIR:
            return
        top = subprocess.run([git, "-C", SOURCE_DIR, "rev-parse", "--show-toplevel"], capture_output=True,
                             text=True)
        if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(SOURCE_DIR):
            return
        self.assertNotEqual(commit, "unknown")
        known = subprocess.run([git, "-C", SOURCE_DIR, "cat-file", "-e", commit + "^{commit}"],
                               capture_output=True)
        self.assertEqual(known.returncode, 0, "%s is no commit of %s" % (commit, SOURCE_DIR))

    def test_an_answer_that_cannot_be_written_fails(self):
        with open("/dev/full", "w") as full:
            p = self.box.run("quillon", "--version", stdout=full)
        self.assertEqual(p.returncode, 1)
        self.assertIn("quillon: writing to stdout: No space left on device", p.stderr)

    def test_other_arguments_keep_the_usage_errors(self):
        # Arguments close to --help and --version are no answer: each program
        # handles them as before, with its own message and status. The
        # sanitizers' reports would land on stderr too.
        cdbtool_usage = (
            "Usage: %s [options]\n -b         batch mode, no prompt\n -E [range] run endurance test\n"
            " -h         show this help\n -r [dir]   use another config root\n -s [seed]  set random seed\n"
            " -S [count] run stress test\n -v         verbose mode\n" % binary("cdbtool"))
        cases = [
            # (program, arguments, status, stdout, stderr; None: not compared)
            ("quillon-notify", (), 2, "", "usage: quillon-notify COMMAND [ARGUMENT...]\n"),
            ("modemwatch", ("--helpme",), 1, "usage: modemwatch -i index  please try again !\n", ""),
            ("dlassist", ("--Help",), 255, "", "%s: invalid option -- '-'\n" % binary("dlassist")),
            ("cdbtool", ("--hel",), 255, cdbtool_usage, ""),
            ("cdbtool", ("-b", "--help"), 255, cdbtool_usage, ""),  # only the first argument answers
            ("stascan", ("--hel",), 255, "",
             "%s: invalid option -- '-'\nUsage: stascan [-b index] [-s] [24G|5G]\n" % binary("stascan")),
            ("stadump", ("--helpx",), 255, "", "Usage: stadump [bss index]\n"),
            ("apdump", ("--versions",), 255, "", "Usage: apdump [-C | bss index]\n"),
        ]
        for name, args, status, out, err in cases:
            with self.subTest(name=name, args=args):
                box = Sandbox()
                self.addCleanup(box.cleanup)
                p = box.run(name, *args)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                if out is not None:
                    self.assertEqual(p.stdout, out)
                if err is not None:
                    self.assertEqual(p.stderr, err)
                self.assertNotIn("Sanitizer", p.stderr)
                self.assertNotIn("runtime error:", p.stderr)

        # quillon ignores unknown options; start-up then stops at the missing -F.
        p = self.box.run("quillon", "--help=x")
        self.assertEqual(p.returncode, 255, p.stdout + p.stderr)
        self.assertIn("the path of configure file directory should be /dir/.\n", p.stdout)


if __name__ == "__main__":
    unittest.main()
