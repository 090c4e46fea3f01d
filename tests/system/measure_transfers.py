"""Prints figures of the agent's Download: a 16 MiB firmware image fetched
at once from lighttpd on loopback, its throughput beside curl's on the same
file in the same run, and the agent's peak RSS (VmHWM) before and after.

Run like the system tests (CTest's environment: QUILLON_BIN, LIBBOARD,
MODELS_DIR, CDBTOOL, ROUTER_INIT), inside `unshare --net --ipc`:
    unshare --net --ipc /usr/bin/python3 tests/system/measure_transfers.py
A sanitizer build inflates the memory figures.
"""
import os
import shutil
import subprocess
import time

# The system test modules put the test ACS and the simulated init on the path.
from test_quillon_tasks import CDBTOOL, LIBBOARD, MODELS, QUILLON, RouterInit, free_port, make_agent_root
from test_quillon_transfers import Lighttpd, USER, PASSWORD, image
import acs  # noqa: E402

SIZE = 16 * 1024 * 1024


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    www = Lighttpd()
    firmware = image(1, os.urandom(SIZE - 16))
    www.put("/digest/big.img", firmware)
    t0 = time.monotonic()
    subprocess.run(["curl", "-s", "--digest", "-u", "%s:%s" % (USER, PASSWORD), "-o", "/dev/null",
                    www.url("/digest/big.img")], check=True)
    curl_s = time.monotonic() - t0
    server = acs.Acs([
        [{"expect": "Inform"}, {"respond": "InformResponse"}, {"expect": "empty"},
         {"send": "Download", "args": {"CommandKey": "big", "FileType": "1 Firmware Upgrade Image",
                                       "URL": www.url("/digest/big.img"), "Username": USER,
                                       "Password": PASSWORD, "FileSize": 0, "DelaySeconds": 0}},
         {"expect": "DownloadResponse", "timeout": 120}, {"respond": 204, "delay": 2},
         {"expect": "closing", "optional": True}],
    ]).start()
    root, conf, env = make_agent_root("quillon-measure-", LIBBOARD, MODELS)
    try:
        script = 'op\nid 300005\nwr "%s\nid 300011\nwr %d\nid 310006\nwr %d\nq\n' % (
            server.url, free_port(), 32 * 1024 * 1024)
        subprocess.run([CDBTOOL, "-b"], input=script, text=True, env=env, check=True, capture_output=True)
        init = RouterInit(root, [QUILLON, "-F", conf, "-M", "1", "-L", "1"], env).start()
        # (monotonic time, VmHWM) of the first run of the agent, until the
        # reboot that follows the session.
        samples = []
        deadline = time.monotonic() + 180
        while init.boots == 1 and time.monotonic() < deadline:
            if init.proc.poll() is None:
                try:
                    samples.append((time.monotonic(), vm_hwm_kib(init.proc.pid)))
                except (FileNotFoundError, ProcessLookupError):
                    pass
            time.sleep(0.02)
        exchanges = server.transcript()["sessions"][0]["exchanges"]
        methods = [((ex["request"].get("summary") or {}).get("method"), ex["request"]["arrived"]) for ex in exchanges]
        asked = [t for m, t in methods if m is None][0]  # the empty POST the Download answers
        answered = [t for m, t in methods if m == "DownloadResponse"][0]
        before = max([h for t, h in samples if t < asked] or [0])
        peak = max(h for _, h in samples)
        agent_s = answered - asked
        mib = SIZE / (1024 * 1024)
        print("16 MiB image from lighttpd (Digest), loopback")
        print("  quillon: %.2f s, %.1f MiB/s (request to DownloadResponse: transfer and image check)"
              % (agent_s, mib / agent_s))
        print("  curl:    %.2f s, %.1f MiB/s" % (curl_s, mib / curl_s))
        print("  quillon peak RSS (VmHWM): %.1f MiB before the Download, %.1f MiB after it (%+.1f MiB)"
              % (before / 1024, peak / 1024, (peak - before) / 1024))
        init.wait_boots(2)
        time.sleep(1)
        with open(os.path.join(root, "var/board/flash.bin"), "rb") as f:
            print("  flashed: %s" % ("the whole image" if f.read() == firmware else "a different file"))
        init.stop()
    finally:
        server.stop()
        www.stop()
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
