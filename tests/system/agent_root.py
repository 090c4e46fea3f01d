"""A temporary router root for the real quillon: the configuration and
diagnostics directories, the sample data models and the device library."""
import os
import shutil
import subprocess
import tempfile

# The programs under test, from the environment CTest sets.
QUILLON = os.environ.get("QUILLON_BIN", "")
LIBBOARD = os.environ.get("LIBBOARD", "")
MODELS = os.environ.get("MODELS_DIR", "")
CDBTOOL = os.environ.get("CDBTOOL", "")
# What a sanitizer writes to standard error when it finds something.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")


def make_agent_root(prefix, libboard, models):
    """Creates the root; returns (root, conf directory with its final "/",
    environment with ROUTER_ROOT). The caller removes root."""
    root = tempfile.mkdtemp(prefix=prefix)
    conf = os.path.join(root, "etc/Quillon/conf") + "/"
    os.makedirs(conf)
    os.makedirs(os.path.join(root, "etc/Quillon/diagnostics"))
    os.makedirs(os.path.join(root, "lib"))
    for name in ("param.xml", "param_tr181.xml"):
        shutil.copy(os.path.join(models, name), conf + name)
    os.symlink(libboard, os.path.join(root, "lib/libboard.so"))
    env = dict(os.environ, ROUTER_ROOT=root)
    # STUNEnable off (key 0x300040, 2 bytes): without a STUN server the
    # client's StunError events would join the Informs these tests check.
    # The STUN test turns it on. PeriodicInformInterval (0x300021) far beyond
    # any test: with the device's default of 3600 s and the fixed phase
    # 13:10:11, a test that runs across ten past any hour gets a "2 PERIODIC"
    # Inform it does not expect. Tests that want periodic Informs set both.
    if CDBTOOL:
        subprocess.run([CDBTOOL, "-b"], input="op\nid 300040\nwr 0@2\nid 300021\nwr 2000000000\nq\n",
                       capture_output=True, text=True,
                       env=env, timeout=60, check=True)
    return root, conf, env


def read_log(conf):
    """The agent's cpe.log in conf, or "" before it exists."""
    try:
        with open(conf + "cpe.log", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
