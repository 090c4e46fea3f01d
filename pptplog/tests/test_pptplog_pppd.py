"""The real pppd loads the plug-in (built for its version) and accepts its
options in a dry run.

pppd checks for kernel PPP support (/dev/ppp) before it honours dryrun, and
this machine's kernel has none. The run therefore happens in a private mount
namespace whose /dev is a private tmpfs holding the usual nodes and /dev/null
bound as /dev/ppp; pppd only opens it to probe and stops before using it.
Bringing a link up (ip-up, ip-down) needs a kernel with PPP: that is done in
a virtual machine, not here.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "wireless", "tests"))
from cdb import Cdb, u32  # noqa: E402

ARGS = None

PRIVATE_DEV = r"""
set -e
mount --make-rprivate /
mount --rbind /dev "$OLDDEV"
mount -t tmpfs tmpfs /dev
for n in null zero tty urandom random full; do
  [ -e "$OLDDEV/$n" ] || continue
  touch "/dev/$n"
  mount --bind "$OLDDEV/$n" "/dev/$n"
done
touch /dev/ppp
mount --bind "$OLDDEV/null" /dev/ppp
exec env LD_PRELOAD="$PRELOAD" "$@"
"""


def namespaces_work():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    p = subprocess.run(["unshare", "--mount", "--fork", "true"], capture_output=True)
    return p.returncode == 0


@unittest.skipUnless(namespaces_work(), "needs root and mount namespaces")
class RealPppd(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="pptplog-pppd-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.root = os.path.join(self.top, "root")
        os.makedirs(os.path.join(self.root, "var/run"))
        olddev = os.path.join(self.top, "olddev")
        os.makedirs(olddev)
        self.script = os.path.join(self.top, "private_dev.sh")
        with open(self.script, "w") as f:
            f.write(PRIVATE_DEV)
        self.env = dict(os.environ, ROUTER_ROOT=self.root, OLDDEV=olddev, PRELOAD=ARGS.preload,
                        ASAN_OPTIONS="detect_leaks=0")
        self.db = Cdb(ARGS.cdbtool, dict(os.environ, ROUTER_ROOT=self.root))

    def pppd(self, plugin, *options):
        cmd = ["unshare", "--mount", "--fork", "sh", self.script, ARGS.pppd, "plugin", plugin, *options,
               "nodetach", "noauth", "pty", "/bin/true", "dryrun"]
        p = subprocess.run(cmd, capture_output=True, text=True, env=self.env, timeout=60)
        for marker in ("AddressSanitizer", "runtime error:"):
            self.assertNotIn(marker, p.stderr + p.stdout)
        return p

    def test_loads_and_accepts_options(self):
        p = self.pppd(ARGS.plugin, "original-ip", "198.51.100.7", "peer-vip", "10.0.0.2", "peercid", "1a",
                      "mycid", "2b")
        out = p.stdout + p.stderr
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("Plugin %s loaded." % ARGS.plugin, out)
        for line in ("original-ip 198.51.100.7", "peer-vip 10.0.0.2", "peercid 1a", "mycid 2b"):
            self.assertIn(line + "\t\t# (from command line)", out)
        # plugin_init ran inside pppd: the table is set up.
        db = self.db.dump()
        self.assertEqual(db[0x801A0002], u32(0))
        self.assertEqual([db[0x801A0400 + i] for i in range(64)], [u32(0xFFFFFFFF)] * 64)

    def test_rejects_a_bad_number(self):
        p = self.pppd(ARGS.plugin, "peercid", "zz")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)

    def test_refuses_a_plugin_for_another_version(self):
        p = self.pppd(ARGS.other_plugin)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("is for pppd version 2.4.4", p.stdout + p.stderr)
        self.assertEqual(self.db.dump(), {})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("pppd", "plugin", "other-plugin", "cdbtool", "preload"):
        parser.add_argument("--" + name, required=name != "preload", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
