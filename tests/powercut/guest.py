#!/usr/bin/env python3
"""The rig's guest side, run in a chroot on the host's read-only root:
checks the state disk (fsck), mounts it, checks the state the last cut left
against the acknowledged writes (prints one "RESULT {json}" line), then runs
the workload, which prints "ACK <workload> <item> <seq> ." on the console
after each write returned.

Values carry their item and sequence number and a filler derived from both,
so a checker tells a whole value from a torn one, and an old one (sequence
below the acknowledged one: lost) from the acknowledged or a later one.
"""
import json
import os
import re
import subprocess
import sys

import guest_modemwatch

P = json.load(open(sys.argv[1]))
STATE = P["state"]
BUILD = P["build"]
SEQ0 = P["cycle"] * 1000000


def started():
    """The workload's own writes begin: the host may cut the power from now on."""
    print("=== run", flush=True)


def ack(workload, item, seq):
    print(f"ACK {workload} {item} {seq} .", flush=True)


def value(item, seq, limit=400):
    """The text stored for item at seq."""
    n = 1 + (seq * 7919 + sum(item.encode())) % limit
    return f"{item}-s{seq}-" + chr(97 + seq % 26) * n


def parse(item, text, limit=400):
    """The sequence number of a whole value of item, or None (torn)."""
    m = re.fullmatch(r"(.+)-s(\d+)-([a-z]*)", text)
    if not m or m.group(1) != item:
        return None
    seq = int(m.group(2))
    return seq if text == value(item, seq, limit) else None


class Result:
    def __init__(self):
        self.checked = self.lost = self.torn = self.startfail = self.fsck = 0

    def expect(self, item, acked, seq, present=True):
        """One acknowledged item: seq is what is stored (None: torn)."""
        self.checked += 1
        if not present:
            self.lost += 1
            print(f"LOST {item} missing, acknowledged {acked}")
        elif seq is None:
            self.torn += 1
            print(f"TORN {item}")
        elif seq < acked:
            self.lost += 1
            print(f"LOST {item} holds {seq}, acknowledged {acked}")

    def whole(self, item, seq):
        """A value that was not acknowledged must still be whole."""
        if seq is None:
            self.torn += 1
            print(f"TORN {item} (not acknowledged)")

    def fail_start(self, what):
        self.startfail += 1
        print(f"STARTFAIL {what}")


def acked(workload):
    """item -> highest acknowledged sequence number of this workload."""
    out = {}
    for key, seq in json.load(open(P["acks"])).items():
        w, item = key.split(" ", 1)
        if w == workload:
            out[item] = seq
    return out


# ---- libcfgdb and cdbtool ------------------------------------------------------
CDB_ENV = dict(os.environ, ROUTER_ROOT="/tmp/router")
CFG_ROOT = os.path.join(STATE, "cfgdb")
CFG_KEYS = [f"{0x10000 + k:08X}" for k in range(16)]   # single writes
FEED_KEYS = [f"{0x20000 + k:08X}" for k in range(8)]   # batch feeds
MARK_KEY = f"{0x30000:08X}"                            # written before each dump
DUMP = os.path.join(STATE, "dump.txt")


def parse_dump_lines(lines):
    """key -> text of the hex entry lines of a dump."""
    entries = {}
    for line in lines:
        m = re.fullmatch(r"([0-9A-F]{8}) +([0-9A-F]+) ([0-9A-F]*)", line)
        if m:
            entries[m.group(1)] = bytes.fromhex(m.group(3)).rstrip(b"\0").decode("latin-1")
    return entries


def cfgdb_check(res):
    r = subprocess.run([f"{BUILD}/cdbtool/cdbtool", "-b", "-r", CFG_ROOT], input="op\ndp\nq\n",
                       capture_output=True, text=True, env=CDB_ENV, timeout=120)
    if r.returncode != 0 or "open=" not in r.stdout or "dump=" not in r.stdout \
            or re.search(r"^open=-", r.stdout, re.M):
        res.fail_start(f"cdbtool rc={r.returncode}: {r.stdout[-200:]} {r.stderr[-200:]}")
        return
    entries = parse_dump_lines(r.stdout.splitlines())
    for key, text in entries.items():
        res.whole(key, parse(key, text))
    for item, seq in acked("cfgdb").items():
        if item == "dump":
            cfgdb_check_dump(res, seq)
        else:
            res.expect(item, seq, parse(item, entries.get(item, "")), item in entries)


def cfgdb_check_dump(res, acked_seq):
    """The dump file is a whole dump, and its mark is the acknowledged one or later."""
    if not os.path.exists(DUMP):
        res.expect("dump", acked_seq, None, False)
        return
    lines = open(DUMP, errors="replace").read().split("\n")
    entries = parse_dump_lines(lines)
    whole = (len(lines) >= 3 and lines[0].startswith("# cdbtool ") and lines[-1] == ""
             and lines[-2] == f"#EOF {len(entries)}" and len(lines) == len(entries) + 3)
    seq = parse(MARK_KEY, entries.get(MARK_KEY, "")) if whole else None
    res.expect("dump", acked_seq, seq)


class Cdbtool:
    """An interactive cdbtool: one command at a time, its result line read back."""

    def __init__(self):
        self.p = subprocess.Popen([f"{BUILD}/cdbtool/cdbtool", "-b", "-v", "-r", CFG_ROOT],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=CDB_ENV)

    def cmd(self, line, result):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        while True:
            out = self.p.stdout.readline()
            if not out:
                raise RuntimeError(f"cdbtool ended at {line!r}")
            if out.startswith(result + "="):
                return int(out.split("=")[1], 0)


def cfgdb_run():
    started()
    os.makedirs(CFG_ROOT, exist_ok=True)
    t = Cdbtool()
    if t.cmd("op", "open") <= 0:
        raise RuntimeError("cdbtool cannot open the database")
    for i in range(1000000):
        seq = SEQ0 + i
        step = i % 10
        if step < 7:
            key = CFG_KEYS[(i * 5) % len(CFG_KEYS)]
            text = value(key, seq)
            t.cmd(f"id {key}", "cdbid")
            if t.cmd(f'wr "{text}', "write") == len(text) + 1:
                ack("cfgdb", key, seq)
        elif step == 7:
            with open("/tmp/feed.txt", "w") as f:
                f.write("# cdbtool 1.1.0.141\n")
                for key in FEED_KEYS:
                    data = value(key, seq).encode() + b"\0"
                    f.write(f"{key} {len(data):4X} {data.hex().upper()}\n")
                f.write(f"#EOF {len(FEED_KEYS)}\n")
            if t.cmd("fd /tmp/feed.txt", "feed") == len(FEED_KEYS):
                for key in FEED_KEYS:
                    ack("cfgdb", key, seq)
        else:
            text = value(MARK_KEY, seq)
            t.cmd(f"id {MARK_KEY}", "cdbid")
            if t.cmd(f'wr "{text}', "write") == len(text) + 1:
                ack("cfgdb", MARK_KEY, seq)
                if t.cmd(f"dp {DUMP}", "dump") > 0:
                    ack("cfgdb", "dump", seq)


# ---- dlassist ------------------------------------------------------------------
# Jobs go through added (.queue, "Waiting..."), paused (.dqueue, "Paused") and
# deleted (no job file, in no list); the published status lists are rewritten
# now and then. ROUTER_ROOT is on the state disk, its /var/run a tmpfs.
DL_ROOT = os.path.join(STATE, "root")
DL_ENV = dict(os.environ, ROUTER_ROOT=DL_ROOT)
DL_BASE = "/var/usb/C/.dlas"
DL_LISTS = [".dling", ".queue", ".dqueue", ".sched", ".finish", ".fail", ".del"]
DL_STEP = {".queue": 0, ".dqueue": 1}
DL_STATUS = {0: "Waiting...", 1: "Paused"}


def dl_path(rel):
    return DL_ROOT + DL_BASE + "/" + rel


def dl_job(name):
    return f"{DL_BASE}/http_dl/{name}.dlh"


def dl_source(name, seq):
    return f"http://192.0.2.1/pc/{value(name, seq, 40)}.bin"


def dl_lines(rel):
    try:
        return open(dl_path(rel), errors="replace").read().split("\n")
    except FileNotFoundError:
        return None


def dlassist(*opts):
    r = subprocess.run([f"{BUILD}/dlassist/dlassist", *opts], capture_output=True, text=True,
                       env=DL_ENV, timeout=120)
    return r.returncode


def dl_prepare():
    os.makedirs(os.path.join(DL_ROOT, "var/run"), exist_ok=True)
    subprocess.run(["/bin/mount", "-t", "tmpfs", "run", os.path.join(DL_ROOT, "var/run")], check=True)


def dl_check(res):
    dl_prepare()
    # The published list as the cut left it, before the start below rewrites it.
    info = dl_lines("dl_info/waitinginfo_b")
    if dlassist("-s") != 0:
        res.fail_start("dlassist -s")
    where = {}
    for rel in DL_LISTS:
        lines = dl_lines(rel)
        if lines is None:
            continue
        if lines[-1] != "":
            res.torn += 1
            print(f"TORN {rel}: last line cut")
        for line in lines[:-1]:
            if not re.fullmatch(re.escape(DL_BASE) + r"/http_dl/j\d+\.dlh", line):
                res.torn += 1
                print(f"TORN {rel}: {line!r}")
            elif line in where:
                res.torn += 1
                print(f"TORN {line} in {where[line]} and {rel}")
            else:
                where[line] = rel
    for job, rel in where.items():
        lines = dl_lines(job[len(DL_BASE) + 1:])
        name = job.rsplit("/", 1)[1][:-4]
        m = re.fullmatch(r"http://192\.0\.2\.1/pc/(.*)\.bin", lines[0]) if lines else None
        if not m or lines[1:] != ["/var/usb/C/Downloads", ""] or parse(name, m.group(1), 40) is None:
            res.torn += 1
            print(f"TORN job file of {name} in {rel}: {lines!r}")
    for name, step in acked("dlassist").items():
        if name == "info":
            lines = info
            ok = lines is not None and lines[-1] == "" and all(
                re.fullmatch(r"HTTP\|j\d+\|[^|]*\|[^|]*\|[^|]*", l) for l in lines[:-1])
            res.expect("info", step, step if ok else None, lines is not None)
            continue
        job = dl_job(name)
        rel = where.get(job)
        jobfile = dl_lines(job[len(DL_BASE) + 1:]) is not None
        if rel is None:
            # A job file left in no list: a deletion the cut interrupted
            # (the workload deletes paused jobs only); a job in no list
            # otherwise is lost.
            seen = 2 if not jobfile else (1 if step == 1 else None)
            if seen is None:
                print(f"LOST {name} in no list, acknowledged {step}")
                res.checked += 1
                res.lost += 1
                continue
        else:
            seen = DL_STEP.get(rel, -1)
            status = dl_lines("log/" + name + ".dlh")
            if seen == step and (status is None or status[0] != DL_STATUS[step]):
                seen = -1
                print(f"LOST status of {name}: {status!r}")
        res.expect(name, step, seen)


def dl_run():
    dl_prepare()
    started()
    cdb = f"{BUILD}/cdbtool/cdbtool"
    live = []  # [name, step] of jobs not deleted, oldest first
    for i in range(1000000):
        seq = SEQ0 + i
        if len(live) < 6 or i % 3 == 0:
            name = f"j{seq}"
            text = f"0|{name}|{dl_source(name, seq)}|/var/usb/C/Downloads|0|x"
            subprocess.run([cdb, "-b"], input=f'op\nid 801f0251\nwr "{text}\nid 801f0250\nwr 0\nq\n',
                           capture_output=True, text=True, env=DL_ENV, timeout=60, check=True)
            if dlassist("-d") == 0 and dl_lines(".queue") and dl_job(name) in dl_lines(".queue"):
                ack("dlassist", name, 0)
                live.append([name, 0])
        else:
            job = live[0] if live[0][1] == 1 else next(j for j in live if j[1] == 0)
            waiting = [l for l in (dl_lines(".queue") or []) + (dl_lines(".dqueue") or []) if l]
            pos = waiting.index(dl_job(job[0]))
            action = "D" if job[1] == 1 else "P"
            subprocess.run([cdb, "-b"], input=f'op\nid 801f0254\nwr "W|{action}|{pos}|\nq\n',
                           capture_output=True, text=True, env=DL_ENV, timeout=60, check=True)
            if dlassist("-a") == 0:
                job[1] += 1
                ack("dlassist", job[0], job[1])
                if job[1] == 2:
                    live.remove(job)
        if i % 5 == 4 and dlassist("-s") == 0:
            ack("dlassist", "info", seq)


# ---- quillon ---------------------------------------------------------------------
# The agent under the scripted test ACS (in the guest, on its loopback), with
# periodic Informs every second: each session sets the access list of one of
# a few parameters (attri.conf). The access list text carries the sequence
# number. ROUTER_ROOT and the database are on the state disk, /var/run a tmpfs.
AG_ROOT = os.path.join(STATE, "agent")
AG_CONF = os.path.join(AG_ROOT, "etc/Quillon/conf") + "/"
# The agent's paths have fixed widths (its configuration files' paths at
# most 99 characters): it runs under a short link on the guest's /tmp to
# the folder on the state disk.
AG_LINK = "/tmp/agent"
AG_CONF_ARG = AG_LINK + "/etc/Quillon/conf/"
AG_ENV = dict(os.environ, ROUTER_ROOT=AG_LINK)
AG_PARAMS = ["InternetGatewayDevice.DeviceInfo." + n
             for n in ("Manufacturer", "ManufacturerOUI", "ModelName", "ProductClass")]
AG_BATCH = 400  # sessions scripted per start


def ag_item(path):
    return path.rsplit(".", 1)[1]


def ag_access(path, seq):
    return value(ag_item(path), seq, 30)


def ag_attri():
    """path -> access list of attri.conf, or None when the file is cut."""
    import struct
    data = open(AG_CONF + "attri.conf", "rb").read()
    if len(data) < 4:
        return None
    (n,) = struct.unpack_from("=i", data)
    if n < 0 or len(data) < 4 + 332 * n:
        return None
    out = {}
    for i in range(n):
        rec = data[4 + 332 * i: 4 + 332 * (i + 1)]
        out[rec[:256].split(b"\0")[0].decode("latin-1")] = rec[264:].split(b"\0")[0].decode("latin-1")
    return out


def ag_prepare(first):
    import shutil
    os.makedirs(os.path.join(AG_ROOT, "var/run"), exist_ok=True)
    subprocess.run(["/bin/mount", "-t", "tmpfs", "run", os.path.join(AG_ROOT, "var/run")], check=True)
    subprocess.run(["/sbin/ip", "link", "set", "lo", "up"], check=True)
    if not os.path.islink(AG_LINK):
        os.symlink(AG_ROOT, AG_LINK)
    if first:
        os.makedirs(AG_CONF, exist_ok=True)
        os.makedirs(os.path.join(AG_ROOT, "etc/Quillon/diagnostics"), exist_ok=True)
        os.makedirs(os.path.join(AG_ROOT, "lib"), exist_ok=True)
        for name in ("param.xml", "param_tr181.xml"):
            shutil.copy(os.path.join(P["src"], "etc", name), AG_CONF + name)
        os.symlink(f"{BUILD}/platform/board/libboard.so", os.path.join(AG_ROOT, "lib/libboard.so"))


def ag_start(sessions, on_session=None):
    """Starts the test ACS with the sessions and the agent; returns both."""
    import socket
    sys.path.insert(0, os.path.join(P["src"], "tests/acs"))
    import acs
    server = acs.Acs(sessions, log=on_session).start()
    with socket.socket() as so:
        so.bind(("127.0.0.1", 0))
        port = so.getsockname()[1]
    # STUN off; periodic Informs every second.
    subprocess.run([f"{BUILD}/cdbtool/cdbtool", "-b"],
                   input=f'op\nid 300005\nwr "{server.url}\nid 300011\nwr {port}\nid 300040\nwr 0@2\n'
                         f'id 300020\nwr 1@2\nid 300021\nwr 1\nq\n',
                   capture_output=True, text=True, env=AG_ENV, timeout=60, check=True)
    agent = subprocess.Popen([f"{BUILD}/quillon/core/quillon", "-F", AG_CONF_ARG, "-M", "1", "-L", "4"], env=AG_ENV,
                             stdout=open("/tmp/quillon.out", "w"), stderr=open("/tmp/quillon.err", "w"))
    return server, agent


def ag_stderr():
    try:
        log = open(AG_CONF + "cpe.log", errors="replace").read()[-800:]
    except FileNotFoundError:
        log = "(no cpe.log)"
    out = open("/tmp/quillon.out", errors="replace").read()[-300:]
    return out + open("/tmp/quillon.err", errors="replace").read()[-600:] + " | " + log


def ag_session(path, seq):
    return [{"expect": "Inform"}, {"respond": "InformResponse"}, {"expect": "empty"},
            {"send": "SetParameterAttributes",
             "args": {"ParameterList": [{"Name": path, "AccessList": [ag_access(path, seq)]}]}},
            {"expect": "SetParameterAttributesResponse"}, {"respond": 204},
            {"expect": "closing", "optional": True}]


def ag_check(res):
    import time
    ag_prepare(False)
    try:
        attri = ag_attri()
    except FileNotFoundError:
        attri = {}
    if attri is None:
        res.torn += 1
        print("TORN attri.conf")
        attri = {}
    for path, text in attri.items():
        res.whole(path, parse(ag_item(path), text, 30))
    # Rewritten at every start: whole, whatever moment the cut hit.
    for name, ok in (("agent.conf", lambda b: b.count(b"\n") == 13 and b.endswith(b"\n")),
                     ("fr.conf", lambda b: re.fullmatch(rb"-?\d+\n|[01]\0\0\0", b) is not None)):
        if os.path.exists(AG_CONF + name) and not ok(open(AG_CONF + name, "rb").read()):
            res.torn += 1
            print(f"TORN {name}: {open(AG_CONF + name, 'rb').read()[:80]!r}")
    for item, seq in acked("quillon").items():
        path = "InternetGatewayDevice.DeviceInfo." + item
        res.expect(item, seq, parse(item, attri.get(path, ""), 30), path in attri)
    # The agent starts on what the cut left: its boot Inform reaches the ACS.
    server, agent = ag_start([[{"expect": "Inform"}, {"respond": "InformResponse"}, {"expect": "empty"},
                               {"respond": 204}, {"expect": "closing", "optional": True}]])
    done = False
    for _ in range(240):
        done = server.wait_done(1)
        if done or agent.poll() is not None:
            break
    alive = agent.poll() is None
    agent.kill()
    agent.wait()
    server.stop()
    print(f"=== quillon ended with {agent.returncode}: {ag_stderr()}", flush=True)
    if not done or not alive:
        res.fail_start(f"quillon: boot session {'done' if done else 'missing'}, "
                       f"process {'running' if alive else f'ended {agent.returncode}'}: {ag_stderr()}")
    time.sleep(0.1)


def ag_run():
    import threading
    ag_prepare(P["cycle"] == 0)
    plan = [(AG_PARAMS[k % len(AG_PARAMS)], SEQ0 + k) for k in range(AG_BATCH)]
    lock = threading.Lock()

    def on_session(text):
        # The ACS logs each session as it ends; a session that got the
        # SetParameterAttributesResponse saw its attribute stored.
        m = re.match(r"session (\d+)", text)
        if m and "SetParameterAttributesResponse" in text:
            path, seq = plan[int(m.group(1)) - 1]
            with lock:
                ack("quillon", ag_item(path), seq)

    # The rig's own set-up (the models, the device library) is on the disk
    # before the power may go.
    os.sync()
    started()
    server, agent = ag_start([ag_session(p, s) for p, s in plan], on_session)
    agent.wait()
    server.stop()
    print(f"=== quillon ended with {agent.returncode}: {ag_stderr()}", flush=True)


WORKLOADS = {"quillon": (ag_check, ag_run), "cfgdb": (cfgdb_check, cfgdb_run), "dlassist": (dl_check, dl_run),
             "modemwatch": guest_modemwatch.workload(sys.modules[__name__])}


def main():
    check, run = WORKLOADS[P["workload"]]
    res = Result()
    dev = "/dev/vda"
    if P["cycle"] > 0:
        p = subprocess.run(["/sbin/e2fsck", "-p", dev], capture_output=True, text=True)
        n = subprocess.run(["/sbin/e2fsck", "-fn", dev], capture_output=True, text=True)
        if p.returncode > 1 or n.returncode != 0:
            res.fsck += 1
            print(f"FSCK -p {p.returncode} -fn {n.returncode}: {(p.stdout + n.stdout)[-400:]}")
    if subprocess.run(["/bin/mount", "-t", "ext4", dev, STATE]).returncode != 0:
        res.fail_start("mount of the state disk")
        print("RESULT " + json.dumps(vars(res)), flush=True)
        return
    os.makedirs("/tmp/router", exist_ok=True)
    if P["cycle"] > 0:
        check(res)
        print("RESULT " + json.dumps(vars(res)), flush=True)
    if P["run"]:
        run()


if __name__ == "__main__":
    main()
