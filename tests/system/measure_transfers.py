"""Prints figures of the agent's Download: a 16 MiB firmware image (--mib N
for another size) fetched at once from lighttpd on loopback beside curl fetching the same file from the
same server in the same run: each one's CPU time per MiB (user + system: the
agent's from the run time /proc/PID/task/*/schedstat counts for its threads
between the request and the answer, curl's from wait4's resource usage, its
start-up included),
throughput, the agent's peak RSS (VmHWM) before and after, and the agent's
figures as ratios of curl's. With --runs N the pair is measured N times,
each run's figures printed, then their medians. Then its Upload: a 10 KB file
(the newest 10 KB of the device log) sent 20 times with Basic and 20 times
with Digest to lighttpd through a relay that times each request, from its
connection to the answer (left out with --no-uploads).

Run like the system tests (CTest's environment: QUILLON_BIN, LIBBOARD,
MODELS_DIR, CDBTOOL, ROUTER_INIT), inside `unshare --net --ipc`:
    unshare --net --ipc /usr/bin/python3 tests/system/measure_transfers.py [--runs N] [--no-uploads] [--mib N]
A sanitizer build inflates the memory and CPU figures.
"""
import argparse
import glob
import statistics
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


def cpu_ns(pid):
    """CPU time the process's live threads have run, in nanoseconds."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            pass
    return total


def measure_curl(www):
    """(seconds, CPU seconds) of curl fetching the image."""
    t0 = time.monotonic()
    proc = subprocess.Popen(["curl", "-s", "--digest", "-u", "%s:%s" % (USER, PASSWORD), "-o", "/dev/null",
                             www.url("/digest/big.img")])
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("curl failed: %d" % proc.returncode)
    return seconds, usage.ru_utime + usage.ru_stime


def measure_agent(www, firmware):
    """The agent's Download of the image: a dict of seconds, CPU seconds,
    VmHWM before and at the peak (KiB) and whether the flash got the image."""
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
        # (monotonic time, VmHWM, CPU) of the first run of the agent, until
        # the reboot that follows the session. The session's threads live
        # until the ACS's delayed answer, after the DownloadResponse.
        samples = []
        deadline = time.monotonic() + 180
        while init.boots == 1 and time.monotonic() < deadline:
            if init.proc.poll() is None:
                try:
                    pid = init.proc.pid
                    samples.append((time.monotonic(), vm_hwm_kib(pid), cpu_ns(pid)))
                except (FileNotFoundError, ProcessLookupError):
                    pass
            time.sleep(0.02)
        exchanges = server.transcript()["sessions"][0]["exchanges"]
        methods = [((ex["request"].get("summary") or {}).get("method"), ex["request"]["arrived"]) for ex in exchanges]
        asked = [t for m, t in methods if m is None][0]  # the empty POST the Download answers
        answered = [t for m, t in methods if m == "DownloadResponse"][0]
        before = [s for s in samples if s[0] < asked]
        after = [s for s in samples if s[0] > answered]
        cpu_before = before[-1][2] if before else 0
        cpu_after = after[0][2] if after else samples[-1][2]
        figures = {"seconds": answered - asked, "cpu": (cpu_after - cpu_before) / 1e9,
                   "hwm_before": max([s[1] for s in before] or [0]), "hwm_peak": max(s[1] for s in samples)}
        init.wait_boots(2)
        time.sleep(1)
        with open(os.path.join(root, "var/board/flash.bin"), "rb") as f:
            figures["flashed"] = f.read() == firmware
        init.stop()
        return figures
    finally:
        server.stop()
        if root:
            shutil.rmtree(root, True)


def main():
    parser = argparse.ArgumentParser(description="Figures of the agent's Download and Upload")
    parser.add_argument("--runs", type=int, default=1, help="downloads by curl and the agent, alternately")
    parser.add_argument("--no-uploads", action="store_true", help="downloads only")
    parser.add_argument("--mib", type=int, default=SIZE // (1024 * 1024), help="size of the image in MiB")
    options = parser.parse_args()
    size = options.mib * 1024 * 1024
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    www = Lighttpd()
    try:
        firmware = image(1, os.urandom(size - 16))
        www.put("/digest/big.img", firmware)
        mib = size / (1024 * 1024)
        print("%d MiB image from lighttpd (Digest), loopback; agent: request to DownloadResponse "
              "(transfer and image check)" % options.mib)
        runs = []
        for i in range(options.runs):
            curl_s, curl_cpu = measure_curl(www)
            agent = measure_agent(www, firmware)
            run = {"agent_cpu": 1000 * agent["cpu"] / mib, "curl_cpu": 1000 * curl_cpu / mib,
                   "agent_rate": mib / agent["seconds"], "curl_rate": mib / curl_s,
                   "hwm_before": agent["hwm_before"] / 1024, "hwm_peak": agent["hwm_peak"] / 1024}
            runs.append(run)
            print("  run %d: CPU per MiB quillon %.2f ms, curl %.2f ms (x%.2f); throughput quillon %.1f MiB/s, "
                  "curl %.1f MiB/s (%.0f %%); quillon peak RSS %.1f -> %.1f MiB (%+.1f MiB); flashed: %s"
                  % (i + 1, run["agent_cpu"], run["curl_cpu"], run["agent_cpu"] / run["curl_cpu"],
                     run["agent_rate"], run["curl_rate"], 100 * run["agent_rate"] / run["curl_rate"],
                     run["hwm_before"], run["hwm_peak"], run["hwm_peak"] - run["hwm_before"],
                     "the whole image" if agent["flashed"] else "a different file"))

        def median(key):
            return statistics.median(r[key] for r in runs)

        print("  median of %d: CPU per MiB quillon %.2f ms, curl %.2f ms (x%.2f); throughput quillon %.1f MiB/s, "
              "curl %.1f MiB/s (%.0f %%); quillon peak RSS growth %+.1f MiB"
              % (len(runs), median("agent_cpu"), median("curl_cpu"),
                 statistics.median(r["agent_cpu"] / r["curl_cpu"] for r in runs), median("agent_rate"),
                 median("curl_rate"), 100 * statistics.median(r["agent_rate"] / r["curl_rate"] for r in runs),
                 statistics.median(r["hwm_peak"] - r["hwm_before"] for r in runs)))
        if not options.no_uploads:
            measure_uploads(www)
    finally:
        www.stop()


if __name__ == "__main__":
    main()
