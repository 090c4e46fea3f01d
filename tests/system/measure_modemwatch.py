"""Prints figures of the modem monitor daemon at its real timings (no time
divisor): its CPU time over 60 s of idle running with a registered modem (the
fake modem answering every status query), and the round trip of AT requests
through its socket, from sendto() to the reply, for a few request time-outs.

Run like the system tests (CTest's environment: MODEMWATCH_BIN, CDBTOOL,
FAKE_MODEM_DIR), inside `unshare --ipc`:
    unshare --ipc /usr/bin/python3 tests/system/measure_modemwatch.py [--idle-seconds 60]
A sanitizer build inflates the CPU figure.
"""
import argparse
import os
import statistics
import time

import test_modemwatch as tm

REQUESTS = 40


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--idle-seconds", type=float, default=60.0)
    args = ap.parse_args()
    tm.setUpModule()
    tm.Daemon.DIVISOR = 1
    d = tm.Daemon(methodName="setUp")
    d.setUp()
    try:
        d.start_modem(0x12D1, 0x1001)
        d.configure(0x12D1, 0x1001)
        d.set_keys({0x00550000: 1})  # periodic status query on: one query every 10 s
        start = time.monotonic()
        pid = d.start_daemon()
        d.wait_for(lambda: os.path.exists(d.ready_path()), "the ready file", 300)
        print("start-up to the ready file: %.1f s" % (time.monotonic() - start))
        time.sleep(2)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        n0 = len(d.commands())
        time.sleep(args.idle_seconds)
        c1, t1 = cpu_seconds(pid), time.monotonic()
        n1 = len(d.commands())
        print("idle CPU over %.0f s: %.2f s of CPU = %.3f %% of one core (%d AT commands sent meanwhile)"
              % (t1 - t0, c1 - c0, 100.0 * (c1 - c0) / (t1 - t0), n1 - n0))

        s = d.client()
        d.set_keys({0x00550000: 0})
        time.sleep(11)  # let a running period end without a new query
        for timeout_us in (50000, 100000, 300000):
            times = []
            for _ in range(REQUESTS):
                t = time.monotonic()
                reply = d.ask(s, "/dev/ttyUSB2", "AT\r", timeout_us)
                times.append((time.monotonic() - t) * 1000)
                assert b"OK" in reply, reply
            times.sort()
            print("AT request round trip, request time-out %3d ms: median %.1f ms, p90 %.1f ms, max %.1f ms"
                  " (%d requests)" % (timeout_us // 1000, statistics.median(times),
                                      times[int(len(times) * 0.9) - 1], times[-1], REQUESTS))
        d.terminate(pid)
    finally:
        d.tearDown()


if __name__ == "__main__":
    main()
