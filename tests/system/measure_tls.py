"""Prints figures of the agent's https: its memory idle after the boot
session with an http ACS and with an https ACS (anonymous memory, peak);
the CPU time of a periodic Inform session over plain http, over https with
a full handshake each time and over https resuming the session, with a
one-certificate CA file and with the system's bundle; and a
16 MiB firmware image fetched over https from lighttpd (mod_openssl)
beside curl over https on the same file in the same run.

Run like the system tests (CTest's environment: QUILLON_BIN, LIBBOARD,
MODELS_DIR, CDBTOOL, ROUTER_INIT), inside `unshare --net --ipc`:
    unshare --net --ipc /usr/bin/python3 tests/system/measure_tls.py
A sanitizer build inflates the figures: measure a build without one.
"""
import os
import shutil
import subprocess
import tempfile
import time

from test_quillon_tasks import CDBTOOL, LIBBOARD, MODELS, QUILLON, RouterInit, free_port, make_agent_root
from test_quillon_transfers import USER, PASSWORD, LighttpdTls, image
import acs  # noqa: E402
import tls_certs

SIZE = 16 * 1024 * 1024
SESSIONS = 20
PERIOD = 1
CLK_TCK = os.sysconf("SC_CLK_TCK")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / CLK_TCK  # utime, stime


def session(events=None):
    inform = {"expect": "Inform"}
    if events:
        inform["events_include"] = events
    return [inform, {"respond": "InformResponse"}, {"expect": "empty"}, {"respond": 204},
            {"expect": "closing", "optional": True}]


def start_router(url, prefix, ca, periodic=None):
    root, conf, env = make_agent_root(prefix, LIBBOARD, MODELS)
    script = 'op\nid 300005\nwr "%s\nid 300011\nwr %d\n' % (url, free_port())
    if periodic:
        script += "id 300020\nwr 1@2\nid 300021\nwr %d\n" % periodic
    script += "id 310006\nwr %d\nq\n" % (32 * 1024 * 1024)
    subprocess.run([CDBTOOL, "-b"], input=script, text=True, env=env, check=True, capture_output=True)
    shutil.copy(ca, conf + "ca.pem")
    return root, RouterInit(root, [QUILLON, "-F", conf, "-M", "1", "-L", "1"], env).start()


def agent_url(server):
    return server.url.replace("127.0.0.1", "localhost")


def measure_memory(pki, good, big):
    print("Memory idle after the boot session (KiB; /proc/PID/status)")
    for name, tls, ca in (("http ACS", None, pki.ca), ("https ACS", tls_certs.server_context(*good), pki.ca),
                          ("https ACS, system bundle", tls_certs.server_context(*good), big)):
        server = acs.Acs([session()], tls=tls).start()
        root = None
        try:
            root, init = start_router(agent_url(server), "quillon-measure-tls-", ca)
            server.wait_done(60)
            time.sleep(1.5)
            m = status(init.proc.pid)
            print("  %-25s VmRSS %6d, anonymous %6d, file %6d, peak VmHWM %6d"
                  % (name, m["VmRSS"], m["RssAnon"], m["RssFile"], m["VmHWM"]))
            init.stop()
        finally:
            server.stop()
            if root:
                shutil.rmtree(root, True)


def measure_cpu(pki, good, big):
    """CPU time of the agent over SESSIONS periodic sessions after the boot
    session, less what it spends idle over the same time, per session."""
    print("CPU time of one periodic Inform session (loopback, mean of %d sessions)" % SESSIONS)
    idle_rate = None
    cases = [("idle", None, pki.ca), ("http", None, pki.ca),
             ("https, full handshake", lambda: tls_certs.server_context(*good), pki.ca),
             ("https, resumed", tls_certs.server_context(*good), pki.ca),
             ("https, full, system bundle", lambda: tls_certs.server_context(*good), big),
             ("https, resumed, system bundle", tls_certs.server_context(*good), big)]
    for name, tls, ca in cases:
        script = [session()] + ([] if name == "idle" else [session(["2 PERIODIC"])] * SESSIONS)
        server = acs.Acs(script, tls=tls).start()
        root = None
        try:
            root, init = start_router(agent_url(server), "quillon-measure-cpu-", ca,
                                      None if name == "idle" else PERIOD)
            deadline = time.monotonic() + 60
            while len(server.transcript()["sessions"]) < 1 and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.5)
            t0, c0 = time.monotonic(), cpu_seconds(init.proc.pid)
            if name == "idle":
                time.sleep(SESSIONS * PERIOD)
            else:
                server.wait_done(SESSIONS * PERIOD * 4 + 60)
            t1, c1 = time.monotonic(), cpu_seconds(init.proc.pid)
            resumed = sum(1 for s in server.transcript()["sessions"][1:] if s.get("tls_resumed"))
            init.stop()
        finally:
            server.stop()
            if root:
                shutil.rmtree(root, True)
        if name == "idle":
            idle_rate = (c1 - c0) / (t1 - t0)
            print("  idle: %.2f ms of CPU per second" % (1000 * idle_rate))
            continue
        per = ((c1 - c0) - idle_rate * (t1 - t0)) / SESSIONS
        note = "" if tls is None else " (%d of %d resumed)" % (resumed, SESSIONS)
        print("  %-30s %6.2f ms per session%s" % (name + ":", 1000 * per, note))


def measure_download(pki, good):
    www = LighttpdTls(*good)
    firmware = image(1, os.urandom(SIZE - 16))
    www.put("/digest/big.img", firmware)
    try:
        t0 = time.monotonic()
        subprocess.run(["curl", "-s", "--cacert", pki.ca, "--digest", "-u", "%s:%s" % (USER, PASSWORD),
                        "-o", "/dev/null", www.url("/digest/big.img")], check=True)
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
            root, init = start_router(server.url, "quillon-measure-dl-", pki.ca)
            server.wait_done(180)
            exchanges = server.transcript()["sessions"][0]["exchanges"]
            methods = [((ex["request"].get("summary") or {}).get("method"), ex["request"]["arrived"])
                       for ex in exchanges]
            asked = [t for m, t in methods if m is None][0]
            answered = [t for m, t in methods if m == "DownloadResponse"][0]
            agent_s = answered - asked
            mib = SIZE / (1024 * 1024)
            print("16 MiB image from lighttpd over https (Digest), loopback")
            print("  quillon: %.2f s, %.1f MiB/s (request to DownloadResponse: transfer and image check)"
                  % (agent_s, mib / agent_s))
            print("  curl:    %.2f s, %.1f MiB/s" % (curl_s, mib / curl_s))
            init.wait_boots(2)
            time.sleep(1)
            with open(os.path.join(root, "var/board/flash.bin"), "rb") as f:
                print("  flashed: %s" % ("the whole image" if f.read() == firmware else "a different file"))
            init.stop()
        finally:
            server.stop()
            if root:
                shutil.rmtree(root, True)
    finally:
        www.stop()


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    d = tempfile.mkdtemp(prefix="quillon-measure-pki-")
    try:
        pki = tls_certs.Pki(os.path.join(d, "ca"))
        good = pki.leaf()
        # The test CA after the system's bundle: what a router that trusts
        # the public CAs parses at each connection.
        big = os.path.join(d, "bundle.pem")
        with open(big, "w") as out:
            for path in (SYSTEM_BUNDLE, pki.ca):
                if os.path.exists(path):
                    with open(path) as f:
                        out.write(f.read())
        measure_memory(pki, good, big)
        measure_cpu(pki, good, big)
        measure_download(pki, good)
    finally:
        shutil.rmtree(d, True)


if __name__ == "__main__":
    main()
