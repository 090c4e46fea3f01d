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
# The agent under the simulated router's init (platform/board/router_init.py:
# a reboot the device library asks for kills the agent and starts it again)
# and an ACS of the rig's own on the guest's loopback, built from the test
# ACS's message functions (tests/acs), which answers what the agent sends:
# each session gets the next RPCs of a plan that sets access lists
# (attri.conf), asks for downloads served from the guest's loopback (at once,
# deferred to the end of the session, stored for later: the transfer results
# file, the stored download record in the database, the task file when a
# reboot waits behind a download), and reboots (agent.conf). STUN is on
# against a responder here that maps the agent to a new address each time
# (stun.conf). Periodic Informs every second keep sessions coming. Text that
# carries a sequence number: access lists, command keys, mapped addresses.
# ROUTER_ROOT and the database are on the state disk, /var/run a tmpfs.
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
AG_UDP_ADDR = "InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress"
AG_HTTP_PORT = 8080    # the file server of the downloads: the same port at every boot
AG_STUN_PORT = 3478
AG_KEY_LIMIT = 16      # filler of command keys: they stay within 31 characters
AG_TASKS = (b"dev_reboot", b"factory_reset", b"dev_diagnostic", b"trf_download", b"trf_upload")
# What the sessions ask for, in turn: mostly access lists, with a download
# at once followed by a reboot (the task file holds the reboot while the
# image is written), a deferred download, a plain reboot and a download
# stored for a later start.
AG_PLAN = ("spa", "dl_now", "spa", "dl_later", "spa", "reboot", "spa", "dl_stored")
AG = {}                # what the running workload has started


def ag_item(path):
    return path.rsplit(".", 1)[1]


def ag_access(path, seq):
    return value(ag_item(path), seq, 30)


def ag_emit(item, seq):
    """ACK on the console, drained out of the guest before the caller goes
    on: used where the agent lets go of a stored item once it is answered."""
    import termios
    with AG["print"]:
        sys.stdout.write(f"ACK quillon {item} {seq} .\n")
        sys.stdout.flush()
        try:
            termios.tcdrain(sys.stdout.fileno())
        except (termios.error, OSError):
            pass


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


def ag_results():
    """Command keys of the transfer results file (none when missing), or
    None when it does not parse as a whole queue."""
    import struct
    try:
        data = open(AG_CONF + "transfer_results", "rb").read()
    except FileNotFoundError:
        return []
    if len(data) < 16 or data[:5] != b"QTCR\x01":
        return None
    next_id, count = struct.unpack_from(">II", data, 8)
    if count > 32 or len(data) != 16 + 308 * count:
        return None
    keys = []
    for i in range(count):
        rec = data[16 + 308 * i: 16 + 308 * (i + 1)]
        rid = struct.unpack_from(">I", rec)[0]
        if rid == 0 or rid >= next_id or rec[4] > 2:
            return None
        keys.append(rec[20:52].split(b"\0")[0].decode("latin-1"))
    return keys


def ag_tasks_whole():
    try:
        data = open(AG_CONF + "tasklist_conf.conf", "rb").read()
    except FileNotFoundError:
        return True
    if not data:
        return True
    import struct
    (n,) = struct.unpack_from("=i", data) if len(data) >= 4 else (-1,)
    return n >= 0 and len(data) == 4 + 268 * n and all(
        data[4 + 268 * i: 4 + 268 * i + 256].split(b"\0")[0] in AG_TASKS for i in range(n))


def ag_stun_address(n):
    """The public address the responder gives out n-th (n < 2**24)."""
    return f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}", 1024 + (n * 7919) % 60000


def ag_stun_seq(text):
    """n of an address ag_stun_address gave; -1 for none yet, None when torn."""
    if text == "":
        return -1
    m = re.fullmatch(r"10\.(\d+)\.(\d+)\.(\d+):(\d+)", text)
    if not m:
        return None
    n = int(m.group(1)) << 16 | int(m.group(2)) << 8 | int(m.group(3))
    return n if ag_stun_address(n) == (text.rsplit(":", 1)[0], int(m.group(4))) else None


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
        # STUN timings small: answer wait 1 s, back-off 2 s (the lines the
        # database does not hold).
        with open(AG_CONF + "stun.conf", "w") as f:
            f.write("".join(f"{v}\n" for v in ("", 0, 1, "127.0.0.1", AG_STUN_PORT, "", "", 10, 1, 0, 3, 1, 2,
                                                50001)))
        os.chmod(AG_CONF + "stun.conf", 0o600)


def ag_image():
    """A configuration file in the reference device library's image format."""
    import struct
    import zlib
    payload = b"power-cut rig configuration\n"
    head = b"QRIM" + struct.pack(">BBHI", 1, 3, 0, len(payload))
    return head + struct.pack(">I", zlib.crc32(head + payload) & 0xFFFFFFFF) + payload


def ag_file_server():
    import http.server
    import threading
    image = ag_image()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(image)))
            self.end_headers()
            self.wfile.write(image)

        def log_message(self, *a):
            pass

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", AG_HTTP_PORT), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def ag_stun_responder():
    """Answers every Binding Request with the next public address."""
    import socket
    import struct
    import threading
    so = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    so.bind(("127.0.0.1", AG_STUN_PORT))
    counter = [P["cycle"] * 100000]

    def run():
        while True:
            try:
                data, peer = so.recvfrom(2048)
            except OSError:
                return
            if len(data) < 20 or data[:2] != b"\x00\x01":
                continue
            counter[0] += 1
            ip, port = ag_stun_address(counter[0])
            attr = struct.pack(">HHBBH", 1, 8, 0, 1, port) + socket.inet_aton(ip)
            so.sendto(struct.pack(">HH", 0x0101, len(attr)) + data[4:20] + attr, peer)

    threading.Thread(target=run, daemon=True).start()
    return so


def ag_rpcs(action, seq):
    """The RPCs of one session of the plan: (method, args, ack item, ack value)."""
    url = f"http://127.0.0.1:{AG_HTTP_PORT}/f/{seq}.bin"
    dl = {"CommandKey": value("d", seq, AG_KEY_LIMIT), "FileType": "3 Vendor Configuration File", "URL": url}
    reboot = ("Reboot", {"CommandKey": value("r", seq, AG_KEY_LIMIT)}, "reboot", seq)
    if action == "spa":
        path = AG_PARAMS[seq // 2 % len(AG_PARAMS)]
        return [("SetParameterAttributes",
                 {"ParameterList": [{"Name": path, "AccessList": [ag_access(path, seq)]}]}, ag_item(path), seq)]
    if action == "reboot":
        return [reboot]
    if action == "dl_now":
        return [("Download", dict(dl, FileSize=0), f"dl{seq}", 1), reboot]
    return [("Download", dict(dl, FileSize=500, DelaySeconds=300 if action == "dl_stored" else 0), f"dl{seq}", 1)]


def ag_db():
    """key -> bytes of the database as stored (its dump)."""
    r = subprocess.run([f"{BUILD}/cdbtool/cdbtool", "-b"], input="op\ndp\nq\n", capture_output=True, text=True,
                       env=AG_ENV, timeout=120)
    return {m.group(1): bytes.fromhex(m.group(3)) for m in
            re.finditer(r"^([0-9A-F]{8}) +([0-9A-F]+) ([0-9A-F]*)$", r.stdout, re.M)}


def ag_text(data):
    return (data or b"").split(b"\0")[0].decode("latin-1")


def ag_key_seq(item, key):
    m = re.fullmatch(item + r"-s(\d+)-[a-z]*", key or "")
    return int(m.group(1)) if m and parse(item, key, AG_KEY_LIMIT) is not None else None


def ag_serve(conn):
    """One session: Inform, the agent's TransferCompletes, then the next
    RPCs of the plan, each acknowledged once its response came."""
    import acs
    buf = bytearray()
    rpcs = None
    pending = None

    def reply(method_xml=None, ident=None):
        if method_xml is None:
            conn.sendall(acs.http_response(204))
            return
        body = acs.document([acs.envelope(method_xml, ident)]).encode()
        conn.sendall(acs.http_response(200, [("Content-Type", "text/xml; charset=utf-8")], body))

    with conn:
        while True:
            try:
                req, _ = acs.read_request(conn, buf, 120)
            except Exception:
                return
            s = acs.summarize(req.body) if req.body else {"method": None}
            method = s.get("method")
            if method == "Inform":
                AG["informs"] += 1
                for code, key in s.get("events", []):
                    seq = ag_key_seq("r", key) if code == "M Reboot" else None
                    if seq is not None:
                        ag_emit("rebooted", seq)
                for name, val, _ in s.get("params", []):
                    n = ag_stun_seq(val or "") if name == AG_UDP_ADDR else None
                    if n is not None and n >= 0:
                        ag_emit("stun", n)
                reply(acs.response_method_xml("InformResponse"), s.get("id"))
                continue
            if method == "TransferComplete":
                seq = ag_key_seq("d", (s.get("args") or {}).get("CommandKey"))
                if seq is not None:
                    ag_emit(f"dl{seq}", 2)
                reply(acs.response_method_xml("TransferCompleteResponse"), s.get("id"))
                continue
            if req.closing:
                reply()
                return
            if pending is not None and method == pending[0] + "Response":
                ag_emit(pending[2], pending[3])
            pending = None
            if rpcs is None:
                with AG["lock"]:
                    k = AG["next"]
                    AG["next"] += 1
                rpcs = ag_rpcs(AG_PLAN[k % len(AG_PLAN)], SEQ0 + k)
            if not rpcs:
                reply()
                continue
            pending = rpcs.pop(0)
            if pending[0] == "Reboot":
                ag_emit("rebootsent", pending[3])
            reply(acs.rpc_method_xml(pending[0], pending[1]), f"pc-{pending[2]}")


def ag_start_all():
    """The file server, the STUN responder, the ACS and the agent under the
    router's init."""
    import socket
    import threading
    sys.path.insert(0, os.path.join(P["src"], "tests/acs"))
    sys.path.insert(0, os.path.join(P["src"], "platform/board"))
    from router_init import RouterInit
    AG.update(lock=threading.Lock(), print=threading.Lock(), next=0, informs=0)
    AG["http"] = ag_file_server()
    AG["stun"] = ag_stun_responder()
    lsn = socket.socket()
    lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsn.bind(("127.0.0.1", 0))
    lsn.listen(8)
    AG["acs"] = lsn

    def accept():
        while True:
            try:
                conn, _ = lsn.accept()
            except OSError:
                return
            threading.Thread(target=ag_serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    with socket.socket() as so:
        so.bind(("127.0.0.1", 0))
        port = so.getsockname()[1]
    url = "http://127.0.0.1:%d/acs" % lsn.getsockname()[1]
    # STUN on against the responder (no wait between reports, keep-alive 1 s);
    # periodic Informs every second.
    subprocess.run([f"{BUILD}/cdbtool/cdbtool", "-b"],
                   input=f'op\nid 300005\nwr "{url}\nid 300011\nwr {port}\nid 300040\nwr 1@2\n'
                         f'id 300045\nwr 0\nid 300046\nwr "127.0.0.1\nid 300047\nwr {AG_STUN_PORT}\n'
                         f'id 300044\nwr 1\nid 300020\nwr 1@2\nid 300021\nwr 1\nq\n',
                   capture_output=True, text=True, env=AG_ENV, timeout=60, check=True)
    AG["init"] = RouterInit(AG_LINK, [f"{BUILD}/quillon/core/quillon", "-F", AG_CONF_ARG, "-M", "1", "-L", "4"],
                            AG_ENV, delay=0.2, logdir="/tmp/init").start()


def ag_stop_all():
    AG["init"].stop()
    AG["acs"].close()
    AG["stun"].close()
    AG["http"].shutdown()


def ag_stderr():
    try:
        log = open(AG_CONF + "cpe.log", errors="replace").read()[-800:]
    except FileNotFoundError:
        log = "(no cpe.log)"
    return AG["init"].stderr_text()[-600:] + " | " + log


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
    # Rewritten at every start and by reboots: whole, whatever moment the cut hit.
    stun = None
    for name, ok in (("agent.conf", lambda b: b.count(b"\n") == 13 and b.endswith(b"\n")),
                     ("fr.conf", lambda b: re.fullmatch(rb"-?\d+\n|[01]\0\0\0", b) is not None),
                     ("stun.conf", lambda b: b.count(b"\n") == 14 and b.endswith(b"\n"))):
        if not os.path.exists(AG_CONF + name):
            continue
        data = open(AG_CONF + name, "rb").read()
        if not ok(data):
            res.torn += 1
            print(f"TORN {name}: {data[:80]!r}")
        elif name == "stun.conf":
            stun = ag_stun_seq(data.split(b"\n")[0].decode("latin-1"))
            res.whole("stun.conf address", stun)
    if not ag_tasks_whole():
        res.torn += 1
        print(f"TORN tasklist_conf.conf: {open(AG_CONF + 'tasklist_conf.conf', 'rb').read()[:80]!r}")
    results = ag_results()
    if results is None:
        res.torn += 1
        print("TORN transfer_results")
        results = []
    for key in results:
        res.whole(f"transfer result {key}", ag_key_seq("d", key))
    db = ag_db()
    stored = ag_text(db.get("00300101")) if ag_text(db.get("00300100")) == "0" else None
    if stored is not None:
        res.whole("stored download", ag_key_seq("d", stored))
    acks = acked("quillon")
    # The reboot to report, in agent.conf and in the database (which the
    # agent rewrites agent.conf from at start): a key with its flag. A flag
    # set with the key of a reboot the ACS asked for before the last one
    # (whose report had cleared the flag) pairs two reboots.
    conf = open(AG_CONF + "agent.conf", "rb").read().decode("latin-1").split("\n") \
        if os.path.exists(AG_CONF + "agent.conf") else []
    reboots = {}
    if len(conf) == 14:
        reboots["agent.conf"] = (conf[11], conf[12] == "1")
    if "00300051" in db:
        reboots["database"] = (ag_text(db.get("00300050")), db["00300051"][:4] == b"\1\0\0\0")
    for where, (key, flag) in reboots.items():
        have = -1 if key == "" else ag_key_seq("r", key)
        res.whole(f"reboot key in {where}", have)
        if have is not None and flag and have < acks.get("rebootsent", -1):
            res.torn += 1
            print(f"TORN reboot in {where}: flag set with {key}, the ACS asked for {acks['rebootsent']} since")
    for item, seq in acks.items():
        path = "InternetGatewayDevice.DeviceInfo." + item
        if path in AG_PARAMS:
            res.expect(item, seq, parse(item, attri.get(path, ""), 30), path in attri)
        elif item.startswith("dl") and seq == 1:
            # A download the ACS was told of: its result waits in the file,
            # or its arguments in the stored record (until the ACS has its
            # TransferComplete, seq 2: nothing left to check).
            key = value("d", int(item[2:]), AG_KEY_LIMIT)
            res.expect(item, 1, 1, key in results or key == stored)
        elif item == "reboot":
            # Its command key is stored, and the reboot still to be reported
            # unless its Inform reached the ACS.
            for where in ("agent.conf", "database"):
                key, flag = reboots.get(where, ("", False))
                have = -1 if key == "" else ag_key_seq("r", key)
                if have is not None and acks.get("rebooted", -1) < seq and not flag:
                    print(f"LOST reboot {seq} in {where}: its flag is not set")
                    have = -1
                res.expect(f"reboot in {where}", seq, have, where in reboots)
        elif item == "stun":
            # The address the ACS was told of, in stun.conf and in the database.
            res.expect("stun.conf address", seq, stun, stun is not None and stun >= 0)
            have = ag_stun_seq(ag_text(db.get("00300049")))
            res.expect("stun address in the database", seq, have, have is not None and have >= 0)
    # Temporary files of replacements the cut interrupted (not a loss).
    left = [n for n in os.listdir(AG_CONF) if re.fullmatch(r".+\.conf\.\w{6}|transfer_results\.\w{6}", n)]
    print(f"=== quillon temporaries left: {len(left)}", flush=True)
    # The agent starts on what the cut left: its boot Inform reaches the ACS.
    ag_start_all()
    deadline = time.time() + 240
    while AG["informs"] == 0 and AG["init"].ended is None and time.time() < deadline:
        time.sleep(0.05)
    if AG["informs"] == 0:
        res.fail_start(f"quillon: no boot Inform, init: ended {AG['init'].ended}: {ag_stderr()}")
    if not P["run"]:
        ag_stop_all()
    else:
        # The sessions go on: their ACK lines wait until the result line is out.
        AG["print"].acquire()


def ag_run():
    import time
    if P["cycle"] == 0:
        ag_prepare(True)
        # The rig's own set-up (the models, the device library) is on the disk
        # before the power may go.
        os.sync()
        ag_start_all()
        started()
    else:
        started()
        AG["print"].release()
    deadline = time.time() + 600
    while AG["init"].ended is None and time.time() < deadline:
        time.sleep(0.2)
    print(f"=== quillon ended ({AG['init'].ended}): {ag_stderr()}", flush=True)
    ag_stop_all()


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
