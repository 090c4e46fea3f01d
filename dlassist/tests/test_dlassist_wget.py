"""dlassist with GNU wget against a real lighttpd on loopback: the queued job
is fetched into the storage tree with the arguments dlassist gives, through a
wrapper that drops the -f option GNU wget does not know and reports the end of
the job the way the router's downloader does (.finish or .fail). The job path
it is given is the router's own; the wrapper puts ROUTER_ROOT in front of it
to open files, as the router's downloader does with an empty ROUTER_ROOT."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dlassist_sandbox import KEY_DL_INFO, KEY_DL_TYPE, Sandbox, wait_for  # noqa: E402

SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/usr/bin", "/sbin", "/bin"])
WGET = shutil.which("wget", path=SEARCH_PATH)
LIGHTTPD = shutil.which("lighttpd", path=SEARCH_PATH)

WRAPPER = r'''#!/usr/bin/python3
import os, subprocess, sys
args = sys.argv[1:]
i = args.index("-f")
job = args[i + 1]
del args[i:i + 2]
with open(os.path.join(os.environ["ROUTER_ROOT"], "wget.pids"), "a") as f:
    f.write("%d\n" % os.getpid())
root = os.environ["ROUTER_ROOT"]
log = open(root + job + ".wget.log", "w")
rc = subprocess.call([os.environ["REAL_WGET"]] + args, stdout=log, stderr=log)
with open(root + "/var/usb/C/.dlas/" + (".finish" if rc == 0 else ".fail"), "a") as f:
    f.write(job + "\n")
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RealWget(Sandbox):
    def setUp(self):
        super().setUp()
        self.install_downloader(WRAPPER)
        self.env["REAL_WGET"] = WGET
        www = os.path.join(self.top, "www")
        os.makedirs(os.path.join(www, "pub/iso"))
        self.payload = os.urandom(200000)
        with open(os.path.join(www, "pub/iso/f.bin"), "wb") as f:
            f.write(self.payload)
        self.port = free_port()
        conf = os.path.join(self.top, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                    'server.errorlog = "%s"\n' % (www, self.port, os.path.join(self.top, "lighttpd.err")))
        self.server = subprocess.Popen([LIGHTTPD, "-D", "-f", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_server)
        wait_for(self.server_ready, 10, "lighttpd")

    def stop_server(self):
        self.server.terminate()
        try:
            self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()

    def server_ready(self):
        self.assertIsNone(self.server.poll(), "lighttpd ended")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def add_job(self, name, url):
        self.seed({KEY_DL_INFO: "0|%s|%s|/mnt/usb1/Downloads|0|" % (name, url), KEY_DL_TYPE: 0})
        self.run_dlassist("-d")

    def test_fetch_into_the_storage_tree(self):
        url = "http://127.0.0.1:%d/pub/iso/" % self.port
        self.add_job("iso", url + "f.bin")
        self.add_job("missing", url + "nothing.bin")
        self.run_dlassist("-t")
        good, bad = self.job("iso"), self.job("missing")
        self.assertEqual(self.read_list(".dling"), [good, bad])

        wait_for(lambda: self.read_list(".finish") == [good] and self.read_list(".fail") == [bad], 120,
                 "both downloads to end")
        # --cut-dirs=1 drops "pub" and keeps the file's own directory.
        with open(os.path.join(self.root, "mnt/usb1/Downloads/iso/f.bin"), "rb") as f:
            self.assertEqual(f.read(), self.payload)

        self.run_dlassist("-t")
        self.assertEqual(self.read_list(".queue"), [bad])
        self.assertEqual(self.read_list(".retry"), [bad + " 1"])
        self.assertEqual(self.status(bad), "Waiting.....Waiting for Retrying 1 times...")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dlassist", required=True)
    parser.add_argument("--cdbtool", required=True)
    args, rest = parser.parse_known_args()
    if WGET is None or LIGHTTPD is None:
        print("skipped: needs wget and lighttpd")
        sys.exit(77)
    Sandbox.DLASSIST = args.dlassist
    Sandbox.CDBTOOL = args.cdbtool
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
