"""Seeds and reads a configuration database through cdbtool's batch mode."""

import os
import re
import struct
import subprocess
import tempfile

DUMP_LINE = re.compile(r"^([0-9A-F]{8})([ 0-9A-F]{4}) ([0-9A-F]*)$")


def u32(value):
    return struct.pack("=I", value & 0xFFFFFFFF)


def text(value):
    return value.encode() + b"\0"


class Cdb:
    """The database of one ROUTER_ROOT (the programs' default root)."""

    def __init__(self, cdbtool, env):
        self.cdbtool = cdbtool
        self.env = env

    def _run(self, script):
        p = subprocess.run([self.cdbtool, "-b"], input=script, capture_output=True, text=True,
                           env=self.env, timeout=60)
        if p.returncode != 0 or "!!!" in p.stderr:
            raise AssertionError("cdbtool failed: %s %s" % (p.stdout, p.stderr))
        return p.stdout

    def write(self, entries):
        """Writes {key: bytes} in one feed."""
        fd, path = tempfile.mkstemp(prefix="feed-", suffix=".txt")
        try:
            with os.fdopen(fd, "w") as f:
                for key, value in entries.items():
                    f.write("%08X%4X %s\n" % (key, len(value), value.hex().upper()))
                f.write("#EOF %d\n" % len(entries))
            out = self._run("op\nfd %s\nq\n" % path)
            if "feed=%d" % len(entries) not in out:
                raise AssertionError("feed incomplete: " + out)
        finally:
            os.unlink(path)

    def dump(self):
        """Every entry as {key: bytes}."""
        entries = {}
        for line in self._run("op\ndp\nq\n").splitlines():
            m = DUMP_LINE.match(line)
            if m:
                entries[int(m.group(1), 16)] = bytes.fromhex(m.group(3))
        return entries
