"""Prints figures of the agent's Download: a 16 MiB firmware image fetched
at once from lighttpd on loopback, its throughput beside curl's on the same
file in the same run, and the agent's peak RSS (VmHWM) before and after;
and of its Upload: a 10 KB file (the newest 10 KB of the device log) sent
20 times with Basic and 20 times with Digest to lighttpd through a relay
that times each request, from its connection to the answer.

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
from test_quillon_transfers import Lighttpd, Relay, USER, PASSWORD, image
import acs  # noqa: E402

SIZE = 16 * 1024 * 1024
UPLOADS = 20  # per authentication


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def start_router(server, prefix):
    """A router root pointed at the ACS, and its init started."""
    root, conf, env = make_agent_root(prefix, LIBBOARD, MODELS)
    script = 'op\nid 300005\nwr "%s\nid 300011\nwr %d\nid 310006\nwr %d\nq\n' % (
        server.url, free_port(), 32 * 1024 * 1024)
    subprocess.run([CDBTOOL, "-b"], input=script, text=True, env=env, check=True, capture_output=True)
    return root, RouterInit(root, [QUILLON, "-F", conf, "-M", "1", "-L", "1"], env).start()


def measure_uploads(www):
    """Uploads of the device log, filled beforehand to well over the 10240
    bytes an upload carries, in a chain of sessions: each session reports
    the last upload and asks for the next."""
    relay = Relay(www)
    paths = ["/basic/up/log-%d.txt" % i for i in range(UPLOADS)] + \
            ["/digest/up/log-%d.txt" % i for i in range(UPLOADS)]

    def upload(i):
        return [{"send": "Upload", "args": {"CommandKey": "up-%d" % i, "FileType": "2 Vendor Log File",
                                            "URL": relay.url(paths[i]), "Username": USER, "Password": PASSWORD,
                                            "DelaySeconds": 0}},
                {"expect": "UploadResponse"}, {"respond": 204}, {"expect": "closing", "optional": True}]

    script = [[{"expect": "Inform"}, {"respond": "InformResponse"}, {"expect": "empty"}] + upload(0)]
    for i in range(len(paths)):
        script.append([{"expect": "Inform"}, {"respond": "InformResponse"},
                       {"expect": "TransferComplete", "fields": {"FaultStruct/FaultCode": "0"}},
                       {"respond": "TransferCompleteResponse"}, {"expect": "empty"}]
                      + (upload(i + 1) if i + 1 < len(paths) else [{"respond": 204}]))
    server = acs.Acs(script).start()
    root = None
    try:
        root, init = start_router(server, "quillon-measure-up-")
        os.makedirs(os.path.join(root, "var/log"), exist_ok=True)
        with open(os.path.join(root, "var/log/board.log"), "a") as f:
            for i in range(300):
                f.write("%06d filler line of the device log, written before the agent starts\n" % i)
        done = server.wait_done(300)
        init.stop()
        sizes = [len(www.get(p)) for p in paths]
        basic = [b - a for a, b in relay.times[:UPLOADS]]
        digest = [b - a for a, b in relay.times[UPLOADS:]]
        print("Upload of the device log (%d to %d bytes) to lighttpd, loopback%s"
              % (min(sizes), max(sizes), "" if done else " (the ACS script did not finish)"))
        print("  Basic, one PUT: %.1f ms per request (mean of %d; %.1f to %.1f ms)"
              % (1000 * sum(basic) / len(basic), len(basic), 1000 * min(basic), 1000 * max(basic)))
        print("  Digest, the PUT refused with 401, then the PUT with Digest: %.1f ms per request (mean of %d)"
              % (1000 * sum(digest) / len(digest), len(digest)))
    finally:
        server.stop()
        relay.stop()
        if root:
            shutil.rmtree(root, True)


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
    root = None
    try:
        root, init = start_router(server, "quillon-measure-")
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
        measure_uploads(www)
    finally:
        server.stop()
        www.stop()
        if root:
            shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
