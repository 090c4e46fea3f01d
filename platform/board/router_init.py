#!/usr/bin/python3
"""Init of the simulated router: starts the agent under ROUTER_ROOT and power
cycles the router when the reference device library asks for a reboot.

The library's reboot function (taskreb, also the last step of a factory
reset) leaves the request file $ROUTER_ROOT/var/board/power_cycle. Init then
does what a real reboot does to the agent: after a short shut-down time it
kills it (SIGKILL: nothing of its memory survives), clears the volatile store
(RAM on the router: $ROUTER_ROOT/var/run, which holds the configuration
database's status keys, and $ROUTER_ROOT/tmp), removes the request and starts
the agent again with the same command line. The persistent settings and the
agent's files in /etc/Quillon stay.

An agent that ends by itself is not started again (nothing on the router
would); init reports it.

Library use (the system tests):

    init = RouterInit(root, [quillon, "-F", conf, ...], env).start()
    init.wait_boots(2)      # the first start and one power cycle
    init.stop()             # SIGTERM, as the router's shut-down does

Each start's standard output and error go to LOGDIR/agent.N.out and .err
(N = 1, 2, ...; LOGDIR defaults to $ROUTER_ROOT/var/log/init).

Command line (the demo):

    router_init.py --root ROOT [--delay S] [--logdir DIR] -- PROGRAM [ARG...]

prints "router_init: start N" and "router_init: power cycle N" lines and runs
until SIGTERM or SIGINT, which it passes on to the agent as SIGTERM.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

REQUEST = "var/board/power_cycle"
VOLATILE = ("var/run", "tmp")


class RouterInit:
    def __init__(self, root, argv, env=None, delay=0.5, logdir=None, report=None):
        self.root = root
        self.argv = list(argv)
        self.env = dict(env if env is not None else os.environ, ROUTER_ROOT=root)
        self.delay = delay
        self.logdir = logdir or os.path.join(root, "var/log/init")
        self.report = report or (lambda text: None)
        self.proc = None
        self.boots = 0
        self.ended = None  # exit status of an agent that ended by itself
        self._lock = threading.Condition()
        self._stopping = False
        self._thread = None

    # -- paths and files

    def request_path(self):
        return os.path.join(self.root, REQUEST)

    def err_path(self, n):
        return os.path.join(self.logdir, "agent.%d.err" % n)

    def stderr_text(self):
        """Standard error of every start so far, joined."""
        out = []
        for n in range(1, self.boots + 1):
            try:
                with open(self.err_path(n), errors="replace") as f:
                    out.append(f.read())
            except FileNotFoundError:
                pass
        return "".join(out)

    def clear_volatile(self):
        for rel in VOLATILE:
            path = os.path.join(self.root, rel)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path, exist_ok=True)

    # -- the agent

    def _spawn(self):
        os.makedirs(self.logdir, exist_ok=True)
        n = self.boots + 1
        with open(os.path.join(self.logdir, "agent.%d.out" % n), "wb") as out, \
                open(self.err_path(n), "wb") as err:
            self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.boots = n
        self.report("router_init: start %d (pid %d)" % (n, self.proc.pid))

    def start(self):
        """Removes a stale request, starts the agent and the watch."""
        try:
            os.unlink(self.request_path())
        except FileNotFoundError:
            pass
        with self._lock:
            self._spawn()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()
        return self

    def _power_cycle(self):
        time.sleep(self.delay)  # the shut-down time of a real reboot
        with self._lock:
            if self._stopping:
                return
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.report("router_init: power cycle %d" % self.boots)
            self.clear_volatile()
            try:
                os.unlink(self.request_path())
            except FileNotFoundError:
                pass
            self._spawn()
            self._lock.notify_all()

    def _watch(self):
        while True:
            with self._lock:
                if self._stopping:
                    return
                rc = self.proc.poll()
                if rc is not None and self.ended is None and not os.path.exists(self.request_path()):
                    self.ended = rc
                    self.report("router_init: the agent ended with status %d" % rc)
                    self._lock.notify_all()
                    return
            if os.path.exists(self.request_path()):
                self._power_cycle()
            time.sleep(0.05)

    def wait_boots(self, n, timeout=60):
        """Waits until the agent was started n times in all."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self.boots < n:
                left = deadline - time.monotonic()
                if left <= 0 or self.ended is not None:
                    raise AssertionError("%d starts of the agent, expected %d (ended: %s)"
                                         % (self.boots, n, self.ended))
                self._lock.wait(min(left, 0.2))

    def stop(self, timeout=20):
        """SIGTERM to the agent and its exit status (None when it had to be
        killed)."""
        with self._lock:
            self._stopping = True
            proc = self.proc
        if proc is None:
            return None
        if proc.poll() is not None:
            return proc.returncode
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", required=True, help="the router root (ROUTER_ROOT)")
    ap.add_argument("--delay", type=float, default=0.5, help="shut-down time of a reboot, seconds (0.5)")
    ap.add_argument("--logdir", help="where each start's output goes (default ROOT/var/log/init)")
    ap.add_argument("program", nargs=argparse.REMAINDER, help="-- PROGRAM [ARG...]")
    args = ap.parse_args()
    argv = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not argv:
        ap.error("no program to start")
    init = RouterInit(os.path.abspath(args.root), argv, delay=args.delay, logdir=args.logdir,
                      report=lambda text: print(text, flush=True))
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    init.start()
    while not done.wait(0.2):
        if init.ended is not None:
            return init.ended
    rc = init.stop()
    print("router_init: stopped (status %s)" % rc, flush=True)
    return 0 if rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
