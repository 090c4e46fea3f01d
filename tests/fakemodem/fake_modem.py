#!/usr/bin/python3
"""A scripted USB 3G modem for tests: one pty pair per port, AT answers in the
shapes real cards give, a per-port transcript and a runtime control socket.

Command line:
    fake_modem.py --root ROOT --config CONFIG.json
prints "ready" once the ports are served, runs until SIGTERM or EOF on stdin.

As a module: FakeModem(root, config).start() ... .stop(), with set(),
inject(), close_port(), reopen_port(), junk(), transcript().
"""

import argparse
import errno
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import termios
import time
import tty

CTRL_Z = b"\x1a"
ESC = b"\x1b"

DEFAULTS = {
    "vendor": "12d1",
    "product": "1001",
    "product_string": "USB Modem",
    "manufacturer": "WWAN",
    "interfaces": ["Data Interface"],
    "ports": {"ttyUSB0": "data", "ttyUSB1": "at"},
    "family": "3gpp",
    "echo": True,
    "sim": {},
    "imsi": "460001234567890",
    "imei": "356938035643809",
    "model": "E1750",
    "csq": "18,99",
    "creg": [0, 1],
    "cgreg": [0, 1],
    "cops": {"name": "CHINA MOBILE", "short": "CMCC", "numeric": "46000", "act": 2},
    "cpms": [0, 30],
    "answers": {},
    "delay_ms": 0,
    "byte_delay_ms": 0,
    "silent": False,
    "cfun": 1,
}

SIM_DEFAULTS = {"state": "ready", "pin": "1234", "puk": "12345678", "pin_tries": 3,
                "puk_tries": 10, "busy_count": 0}


def escape(data):
    """One transcript line: printable ASCII as is, CR/LF as \\r \\n, the rest \\xNN."""
    out = []
    for b in data:
        if b == 13:
            out.append("\\r")
        elif b == 10:
            out.append("\\n")
        elif b == 0x5C:
            out.append("\\\\")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def final(body, ok=True):
    """An answer body framed as a card frames it: lines between CR LF pairs."""
    text = ""
    if body:
        text += "\r\n" + body + "\r\n"
    if ok:
        text += "\r\nOK\r\n"
    return text


ERROR = "\r\nERROR\r\n"


def cme(text):
    return "\r\n+CME ERROR: %s\r\n" % text


class Port:
    def __init__(self, link):
        self.link = link
        self.master = -1
        self.slave = -1
        self.inbuf = b""
        self.prompt = None   # command waiting for its Ctrl-Z terminated payload
        self.out = []        # [(due, bytes)]


class Modem:
    """The modem's state and its answers, independent of the ptys."""

    def __init__(self, config):
        self.cfg = dict(DEFAULTS)
        self.cfg.update(config)
        sim = dict(SIM_DEFAULTS)
        sim.update(config.get("sim", {}))
        if "lock" not in sim:
            sim["lock"] = sim["state"] in ("pin", "puk")
        self.cfg["sim"] = sim
        self.cops_format = 0
        self.sms_index = 0

    def captured(self, row):
        """The answer of row (1 = first row after the header) of the real
        captures in ROUTER_SHARED_DIR/vectors/at_answers.tsv, escapes resolved."""
        shared = self.cfg.get("shared_dir") or os.environ.get("ROUTER_SHARED_DIR", "")
        with open(os.path.join(shared, "vectors", "at_answers.tsv"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        fields = lines[int(row)].split("\t")
        text, out, k = fields[3], [], 0
        while k < len(text):
            if text[k] == "\\" and k + 1 < len(text):
                k += 1
                out.append({"r": "\r", "n": "\n", "t": "\t"}.get(text[k], text[k]))
            else:
                out.append(text[k])
            k += 1
        return "".join(out)

    def set(self, changes):
        for k, v in changes.items():
            if k == "sim":
                self.cfg["sim"].update(v)
            elif k in ("answers", "captures"):
                self.cfg.setdefault(k, {}).update(v)
            else:
                self.cfg[k] = v

    # -- answers --------------------------------------------------------
    def answer(self, cmd):
        """The bytes answered to one command (without echo); None for silence."""
        answers = self.cfg.get("answers", {})
        if cmd in answers:
            a = answers[cmd]
            return None if a is None else a
        captures = self.cfg.get("captures", {})
        if cmd in captures:
            return self.captured(captures[cmd])
        u = cmd.upper()
        fam = self.cfg["family"]
        sim = self.cfg["sim"]
        if u in ("AT", "ATZ", "AT&F", "ATH", "ATV1", "AT+CMEE=1", "AT+CMEE=2"):
            return final("")
        if u in ("ATE0", "ATE1"):
            self.cfg["echo"] = u == "ATE1"
            return final("")
        if u == "AT+CPIN?":
            return self.cpin_query()
        if u.startswith("AT+CPIN="):
            return self.cpin_enter(cmd[len("AT+CPIN="):])
        if u.startswith('AT+CLCK="SC",2'):
            return final("+CLCK: %d" % (1 if sim["lock"] else 0))
        if u == "AT+CIMI":
            if sim["state"] != "ready":
                return self.sim_error()
            return final(self.cfg["imsi"])
        if u in ("ATEI", "AT+CGMM", "AT+GMM"):
            return final(self.cfg["model"])
        if u == "ATI":
            return final("Manufacturer: %s\r\nModel: %s\r\nRevision: 1.0" %
                         (self.cfg["manufacturer"], self.cfg["model"]))
        if u in ("AT+CGMI", "AT+GMI"):
            return final(self.cfg["manufacturer"])
        if u in ("AT+CGSN", "AT+GSN"):
            return final(self.cfg["imei"])
        if u in ("AT+CSQ", "AT+CSQ?"):
            csq = self.cfg["csq"]
            if isinstance(csq, int):
                csq = "%d,99" % csq
            return final("+CSQ: %s" % csq)
        for name in ("CREG", "CGREG"):
            key = name.lower()
            if u == "AT+%s?" % name:
                mode, state = self.cfg[key][0], self.cfg[key][1]
                return final("+%s: %d,%d" % (name, mode, state))
            if u.startswith("AT+%s=" % name):
                try:
                    self.cfg[key] = [int(u.split("=", 1)[1]), self.cfg[key][1]]
                except ValueError:
                    return ERROR
                return final("")
        if u == "AT+COPS?":
            return self.cops_query()
        if u.startswith("AT+COPS=3,"):
            try:
                self.cops_format = int(u.split(",", 1)[1])
            except ValueError:
                return ERROR
            return final("")
        if u.startswith("AT+CPMS"):
            return self.cpms(u)
        if u == "AT+CFUN?":
            return final("+CFUN: %d" % self.cfg["cfun"])
        if u.startswith("AT+CFUN="):
            try:
                self.cfg["cfun"] = int(u.split("=", 1)[1].split(",")[0])
            except ValueError:
                return ERROR
            return final("")
        if u == "AT+CRM?":
            return final("+CRM: 1") if fam in ("cdma2000", "qualcomm") else ERROR
        if u == "AT+CAD?":
            return final("+CAD: 1") if fam == "cdma2000" else ERROR
        if u == "AT^SYSINFO":
            if fam == "3gpp":
                return ERROR
            return final("^SYSINFO:2,3,0,%d,1" % (2 if fam == "cdma2000" else 5))
        if u == "AT+CGACT?":
            return final("+CGACT: 1,1")
        if u.startswith("AT+CMGS=") or u.startswith("AT^HCMGS="):
            return "PROMPT"
        if u.startswith("AT+CMGL") or u.startswith("AT^HCMGL"):
            return final("")
        if "=" in u and "=?" not in u:
            return final("")   # settings the card takes without comment
        return ERROR

    def sim_error(self):
        st = self.cfg["sim"]["state"]
        return {"pin": cme("SIM PIN required"), "puk": cme("SIM PUK required"),
                "absent": cme("SIM not inserted"), "busy": cme("SIM busy"),
                "blocked": cme("SIM failure")}.get(st, ERROR)

    def cpin_query(self):
        sim = self.cfg["sim"]
        st = sim["state"]
        if st == "busy":
            if sim["busy_count"] > 0:
                sim["busy_count"] -= 1
                return cme("SIM busy")
            sim["state"] = st = "pin" if sim["lock"] else "ready"
        if st == "ready":
            return final("+CPIN: READY")
        if st == "pin":
            return final("+CPIN: SIM PIN")
        if st == "puk":
            return final("+CPIN: SIM PUK")
        if st == "absent":
            return cme("SIM not inserted")
        return cme("SIM failure")

    def cpin_enter(self, args):
        sim = self.cfg["sim"]
        values = [a.strip().strip('"') for a in args.split(",")]
        st = sim["state"]
        if st == "pin" and len(values) == 1:
            if values[0] == sim["pin"]:
                sim["state"] = "ready"
                sim["pin_tries"] = SIM_DEFAULTS["pin_tries"]
                return final("")
            sim["pin_tries"] -= 1
            if sim["pin_tries"] <= 0:
                sim["state"] = "puk"
            return cme("incorrect password")
        if st == "puk" and len(values) == 2:
            if values[0] == sim["puk"]:
                sim["pin"] = values[1]
                sim["state"] = "ready"
                sim["pin_tries"] = SIM_DEFAULTS["pin_tries"]
                sim["puk_tries"] = SIM_DEFAULTS["puk_tries"]
                return final("")
            sim["puk_tries"] -= 1
            if sim["puk_tries"] <= 0:
                sim["state"] = "blocked"
            return cme("incorrect password")
        if st in ("absent", "busy", "blocked"):
            return self.sim_error()
        return cme("operation not allowed")

    def cops_query(self):
        cops = self.cfg.get("cops") or {}
        if not cops.get("name"):
            return final("+COPS: 0")
        fmt = self.cops_format
        name = {0: cops.get("name"), 1: cops.get("short", cops.get("name")),
                2: cops.get("numeric", "00000")}.get(fmt, cops.get("name"))
        act = cops.get("act")
        body = '+COPS: 0,%d,"%s"' % (fmt, name)
        if act is not None:
            body += ",%d" % act
        return final(body)

    def cpms(self, u):
        if self.cfg["family"] == "cdma2000" or self.cfg.get("cpms") is None:
            return ERROR
        used, total = self.cfg["cpms"]
        if u == "AT+CPMS?":
            return final('+CPMS: "SM",%d,%d,"SM",%d,%d,"SM",%d,%d' % ((used, total) * 3))
        if u.startswith("AT+CPMS="):
            return final("+CPMS: %d,%d,%d,%d,%d,%d" % ((used, total) * 3))
        return ERROR

    def payload_answer(self, cmd):
        self.sms_index += 1
        if cmd.upper().startswith("AT^HCMGS"):
            return final("^HCMGS: %d" % self.sms_index)
        return final("+CMGS: %d" % self.sms_index)


class FakeModem:
    def __init__(self, root, config):
        self.root = os.path.abspath(root)
        self.modem = Modem(config)
        self.ports = {}
        self.sel = None
        self.ctrl = None
        self.logs = {}
        self.running = False
        self.proc = None

    # -- set-up ---------------------------------------------------------
    def _write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def lay_out_usb(self):
        c = self.modem.cfg
        dev = os.path.join(self.root, "sys/bus/usb/devices/1-1")
        self._write(os.path.join(dev, "idVendor"), "%s\n" % c["vendor"].lower())
        self._write(os.path.join(dev, "idProduct"), "%s\n" % c["product"].lower())
        self._write(os.path.join(dev, "product"), "%s\n" % c["product_string"])
        self._write(os.path.join(dev, "manufacturer"), "%s\n" % c["manufacturer"])
        for n, name in enumerate(c.get("interfaces", [])):
            self._write(os.path.join(dev, "1-1:1.%d" % n, "interface"), "%s\n" % name)

    def open_port(self, link):
        p = self.ports.get(link) or Port(link)
        master, slave = os.openpty()
        tty.setraw(slave)
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        os.set_blocking(master, False)
        p.master, p.slave = master, slave
        p.inbuf, p.prompt, p.out = b"", None, []
        name = os.ttyname(slave)
        path = os.path.join(self.root, "dev", link)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        os.symlink(name, path)
        self.ports[link] = p
        if self.sel is not None:
            self.sel.register(master, selectors.EVENT_READ, ("port", link))
        return p

    def _close_port(self, link):
        p = self.ports.get(link)
        if p is None or p.master < 0:
            return
        self.sel.unregister(p.master)
        os.close(p.master)
        os.close(p.slave)
        p.master = p.slave = -1
        try:
            os.unlink(os.path.join(self.root, "dev", link))
        except FileNotFoundError:
            pass
        self.log(link, "#", b"closed")

    def _reopen_port(self, link):
        if link in self.ports and self.ports[link].master >= 0:
            return
        self.open_port(link)
        self.log(link, "#", b"reopened")

    def log(self, link, mark, data):
        f = self.logs.get(link)
        if f is None:
            path = os.path.join(self.root, "fakemodem", "%s.log" % link)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            f = self.logs[link] = open(path, "a", buffering=1)
        f.write("%s %s\n" % (mark, escape(data)))

    # -- serving --------------------------------------------------------
    def queue(self, p, data, delay_ms=0):
        due = time.monotonic() + delay_ms / 1000.0
        if p.out:
            due = max(due, p.out[-1][0])
        step = self.modem.cfg.get("byte_delay_ms", 0)
        if step and len(data) > 1:
            for i in range(len(data)):
                p.out.append((due + i * step / 1000.0, data[i:i + 1]))
        else:
            p.out.append((due, data))

    def flush(self):
        now = time.monotonic()
        for link, p in self.ports.items():
            while p.out and p.out[0][0] <= now and p.master >= 0:
                data = p.out[0][1]
                try:
                    n = os.write(p.master, data)
                except OSError as e:
                    if e.errno in (errno.EAGAIN, errno.EIO):
                        break
                    raise
                if n > 0:
                    self.log(link, ">", data[:n])
                if n < len(data):
                    p.out[0] = (p.out[0][0], data[n:])
                    break
                p.out.pop(0)

    def next_due(self):
        dues = [p.out[0][0] for p in self.ports.values() if p.out and p.master >= 0]
        return max(0.0, min(dues) - time.monotonic()) if dues else None

    def on_input(self, link):
        p = self.ports[link]
        try:
            data = os.read(p.master, 4096)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EIO):
                return
            raise
        if not data:
            return
        p.inbuf += data
        if len(p.inbuf) > 65536:
            p.inbuf = p.inbuf[-65536:]
        cfg = self.modem.cfg
        while True:
            if p.prompt is not None:
                end = -1
                for mark in (CTRL_Z, ESC):
                    k = p.inbuf.find(mark)
                    if k >= 0 and (end < 0 or k < end):
                        end = k
                if end < 0:
                    return
                payload, stop = p.inbuf[:end], p.inbuf[end:end + 1]
                p.inbuf = p.inbuf[end + 1:]
                # The trailing NUL some senders add after Ctrl-Z is dropped.
                p.inbuf = p.inbuf.lstrip(b"\x00")
                self.log(link, "<", payload + stop)
                cmd, p.prompt = p.prompt, None
                if cfg.get("echo"):
                    self.queue(p, payload)
                if stop == CTRL_Z and not cfg.get("silent"):
                    self.queue(p, self.modem.payload_answer(cmd).encode("latin-1"),
                               cfg.get("delay_ms", 0))
                continue
            k = p.inbuf.find(b"\r")
            if k < 0:
                return
            raw, p.inbuf = p.inbuf[:k], p.inbuf[k + 1:]
            if raw.startswith(b"\n"):
                raw = raw[1:]
            self.log(link, "<", raw + b"\r")
            if cfg.get("silent"):
                continue
            cmd = raw.decode("latin-1").strip("\x00")
            if cfg.get("echo"):
                self.queue(p, raw + b"\r")
            ans = self.modem.answer(cmd)
            if ans is None:
                continue
            if ans == "PROMPT":
                p.prompt = cmd
                self.queue(p, b"\r\n> ", cfg.get("delay_ms", 0))
                continue
            self.queue(p, ans.encode("latin-1"), cfg.get("delay_ms", 0))

    def on_control(self):
        try:
            data, addr = self.ctrl.recvfrom(65536)
        except BlockingIOError:
            return
        reply = {"ok": True}
        try:
            msg = json.loads(data.decode())
            op = msg.get("op", "set")
            if op == "set":
                self.modem.set(msg.get("config", {}))
            elif op == "inject":
                p = self.ports[msg["port"]]
                self.queue(p, msg["text"].encode("latin-1"))
            elif op == "junk":
                p = self.ports[msg["port"]]
                self.queue(p, bytes((i * 37 + 11) % 256 for i in range(int(msg["bytes"]))))
            elif op == "close_port":
                self._close_port(msg["port"])
            elif op == "reopen_port":
                self._reopen_port(msg["port"])
            elif op == "state":
                reply["state"] = self.modem.cfg
            else:
                reply = {"ok": False, "error": "unknown op"}
        except (ValueError, KeyError, TypeError) as e:
            reply = {"ok": False, "error": str(e)}
        if addr:
            try:
                self.ctrl.sendto(json.dumps(reply).encode(), addr)
            except OSError:
                pass

    def serve(self, stdin_eof=True):
        """Runs the modem in this process until SIGTERM or stdin EOF."""
        self.sel = selectors.DefaultSelector()
        self.lay_out_usb()
        for link in dict.fromkeys(self.modem.cfg["ports"]):
            self.open_port(link)
        cpath = os.path.join(self.root, "fakemodem", "control")
        os.makedirs(os.path.dirname(cpath), exist_ok=True)
        try:
            os.unlink(cpath)
        except FileNotFoundError:
            pass
        self.ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.ctrl.bind(cpath)
        self.ctrl.setblocking(False)
        self.sel.register(self.ctrl, selectors.EVENT_READ, ("control", None))
        if stdin_eof:
            # A pipe or a terminal can be watched for its end; a regular file
            # or /dev/null (a job started in the background) cannot.
            try:
                self.sel.register(sys.stdin, selectors.EVENT_READ, ("stdin", None))
            except (PermissionError, ValueError, OSError):
                pass
        self.running = True
        signal.signal(signal.SIGTERM, lambda *a: setattr(self, "running", False))
        print("ready", flush=True)
        while self.running:
            self.flush()
            due = self.next_due()
            try:
                events = self.sel.select(0.5 if due is None else min(due, 0.5))
            except InterruptedError:
                continue
            for key, _ in events:
                kind, link = key.data
                if kind == "port":
                    self.on_input(link)
                elif kind == "control":
                    self.on_control()
                elif kind == "stdin":
                    if not os.read(sys.stdin.fileno(), 4096):
                        self.running = False
        for link in list(self.ports):
            self._close_port(link)
        for f in self.logs.values():
            f.close()
        self.ctrl.close()

    # -- as a child process, driven from a test ---------------------------
    def start(self, timeout=10):
        os.makedirs(self.root, exist_ok=True)
        cfg_path = os.path.join(self.root, "fakemodem.json")
        with open(cfg_path, "w") as f:
            json.dump(self.modem.cfg, f)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--root", self.root, "--config", cfg_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            self.stop()
            raise RuntimeError("fake modem did not start")
        return self

    def stop(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc = None

    def control(self, msg):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        me = os.path.join(self.root, "fakemodem", "client-%d-%d" % (os.getpid(), id(s)))
        try:
            s.bind(me)
            s.settimeout(5)
            s.sendto(json.dumps(msg).encode(), os.path.join(self.root, "fakemodem", "control"))
            reply = json.loads(s.recv(1 << 20).decode())
        finally:
            s.close()
            try:
                os.unlink(me)
            except FileNotFoundError:
                pass
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))
        return reply

    def set(self, **changes):
        return self.control({"op": "set", "config": changes})

    def inject(self, port, text):
        return self.control({"op": "inject", "port": port, "text": text})

    def junk(self, port, nbytes):
        return self.control({"op": "junk", "port": port, "bytes": nbytes})

    def close_port(self, port):
        return self.control({"op": "close_port", "port": port})

    def reopen_port(self, port):
        return self.control({"op": "reopen_port", "port": port})

    def state(self):
        return self.control({"op": "state"})["state"]

    def transcript(self, port):
        """The port's transcript as a list of (mark, text) pairs."""
        path = os.path.join(self.root, "fakemodem", "%s.log" % port)
        try:
            with open(path) as f:
                return [tuple(line.rstrip("\n").split(" ", 1)) if " " in line
                        else (line.rstrip("\n"), "") for line in f]
        except FileNotFoundError:
            return []

    def commands(self, port):
        """The commands the port received, in order, as escaped text."""
        return [t for m, t in self.transcript(port) if m == "<"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--config", required=True)
    args = ap.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    FakeModem(args.root, config).serve()


if __name__ == "__main__":
    main()
