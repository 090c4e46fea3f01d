"""Download and Upload end to end: the real quillon under the simulated
router's init, the reference device library (images in its documented
format, checked by CRC), the test ACS and real lighttpd and Apache servers
on loopback. A download is written to the simulated flash, the device
reboots, and the TransferComplete reaches the ACS in a later session; a
download stored for later survives a crash of the agent.

No server here names algorithm=MD5-sess in its challenge (lighttpd verifies
MD5-sess answers but names MD5; Apache refuses MD5-sess): a small relay of
the test's own rewrites lighttpd's challenge, and lighttpd checks the answer.

Run inside `unshare --net --ipc` (CTest does). Environment (set by CTest):
QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL, ROUTER_INIT.
"""
import base64
import calendar
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

import tls_certs
from test_quillon_tasks import LIGHTTPD, Router, boot_session, free_port

USER, PASSWORD, REALM = "fsuser", "fs-secret", "DigAuth"


def image(kind, payload):
    """An image of the reference device library: big-endian header with
    magic, version, kind, reserved, payload length, CRC-32 of header bytes
    0-11 and the payload."""
    head = b"QRIM" + struct.pack(">BBHI", 1, kind, 0, len(payload))
    return head + struct.pack(">I", zlib.crc32(head + payload) & 0xFFFFFFFF) + payload


def cwmp_seconds(text):
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))


APACHE = shutil.which("apache2") or "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules/"


def wait_accepting(port, proc, host="127.0.0.1"):
    for _ in range(400):
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
            if s.connect_ex((host, port)) == 0:
                return
        if proc.poll() is not None:
            raise RuntimeError("the file server ended at start (%s)" % proc.args[0])
        time.sleep(0.025)
    raise RuntimeError("the file server does not accept (%s)" % proc.args[0])


class FileServer:
    """A real server on 127.0.0.1 (or the IPv6 host given) serving /pub
    (open), /basic and /digest (realm DigAuth), with PUT accepted below
    /<area>/up/. Subclasses write the configuration and name the command."""

    name = ""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.authority = "[%s]" % host if ":" in host else host
        self.dir = tempfile.mkdtemp(prefix="quillon-xfer-www-")
        os.chmod(self.dir, 0o755)
        self.www = os.path.join(self.dir, "www")
        for area in ("pub", "basic", "digest"):
            os.makedirs(os.path.join(self.www, area, "up"))
        ha1 = hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest()
        with open(os.path.join(self.dir, "htdigest"), "w") as f:
            f.write("%s:%s:%s\n" % (USER, REALM, ha1))
        with open(os.path.join(self.dir, "htpasswd"), "w") as f:
            f.write("%s:{SHA}%s\n" % (USER, base64.b64encode(hashlib.sha1(PASSWORD.encode()).digest()).decode()))
        self.port = free_port()
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "server.err"), "wb"))
        try:
            wait_accepting(self.port, self.proc, host)
        except RuntimeError:
            self.stop()
            raise

    def put(self, path, data):
        with open(os.path.join(self.www, path.lstrip("/")), "wb") as f:
            f.write(data)

    def get(self, path):
        with open(os.path.join(self.www, path.lstrip("/")), "rb") as f:
            return f.read()

    def url(self, path):
        return "http://%s:%d%s" % (self.authority, self.port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(30)
        shutil.rmtree(self.dir, True)


class Lighttpd(FileServer):
    """lighttpd: Basic and Digest from the htdigest file, WebDAV PUT."""

    name = "lighttpd"

    def command(self):
        conf = os.path.join(self.dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.bind = "%s"\nserver.port = %d\n'
                    'server.modules = ("mod_auth", "mod_authn_file", "mod_webdav")\n'
                    'auth.backend = "htdigest"\nauth.backend.htdigest.userfile = "%s/htdigest"\n'
                    'auth.require = ("/basic/" => ("method" => "basic", "realm" => "%s", "require" => "valid-user"),'
                    ' "/digest/" => ("method" => "digest", "realm" => "%s", "require" => "valid-user"))\n'
                    '$HTTP["url"] =~ "^/[a-z]+/up/" { webdav.activate = "enable" webdav.is-readonly = "disable" }\n'
                    % (self.www, self.authority, self.port, self.dir, REALM, REALM))
        return [LIGHTTPD, "-D", "-f", conf]


class Apache(FileServer):
    """Apache: mod_auth_basic (an {SHA} password file), mod_auth_digest
    (algorithm=MD5, qop="auth"), mod_dav for PUT."""

    name = "apache"

    def command(self):
        mods = ["mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic", "auth_digest",
                "dav", "dav_fs"]
        conf = os.path.join(self.dir, "apache.conf")
        with open(conf, "w") as f:
            f.write('ServerRoot "%s"\nListen 127.0.0.1:%d\n' % (self.dir, self.port))
            f.writelines("LoadModule %s_module %smod_%s.so\n" % (m, APACHE_MODULES, m) for m in mods)
            f.write('User www-data\nGroup www-data\nPidFile %(d)s/httpd.pid\nErrorLog %(d)s/error.log\n'
                    'DocumentRoot "%(w)s"\nDAVLockDB %(d)s/davlock\n'
                    '<Directory "%(w)s">\n  Require all granted\n</Directory>\n'
                    '<LocationMatch "^/[a-z]+/up/">\n  Dav On\n</LocationMatch>\n'
                    '<Location /basic/>\n  AuthType Basic\n  AuthName %(r)s\n  AuthBasicProvider file\n'
                    '  AuthUserFile %(d)s/htpasswd\n  Require valid-user\n</Location>\n'
                    '<Location /digest/>\n  AuthType Digest\n  AuthName %(r)s\n  AuthDigestDomain /\n'
                    '  AuthDigestProvider file\n  AuthUserFile %(d)s/htdigest\n  Require valid-user\n'
                    '</Location>\n' % {"d": self.dir, "w": self.www, "r": REALM})
        for path in [self.dir] + [os.path.join(self.www, a, "up") for a in ("pub", "basic", "digest")]:
            shutil.chown(path, "www-data", "www-data")
        return [APACHE, "-f", conf, "-DFOREGROUND"]


class Relay:
    """Stands in front of a server, one request per connection, and records
    the Authorization headers it passes on and, per connection, the
    monotonic times of its accept and of the answer handed back. With sess
    set it turns the Digest challenge's algorithm=MD5 into
    algorithm=MD5-sess; the server behind it checks the answer."""

    def __init__(self, behind, sess=False):
        self.behind = behind
        self.sess = sess
        self.authorizations = []
        self.times = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    @staticmethod
    def _read_message(sock, to_close):
        """One HTTP message: its header, then Content-Length bytes; without
        a length, up to the close when to_close is set (a response), else
        nothing more (a request without a body). (header, whole message)"""
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(65536)
            if not piece:
                return data.partition(b"\r\n\r\n")[0], data
            data += piece
        head = data.partition(b"\r\n\r\n")[0]
        length = None
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = len(head) + 4 + int(line.split(b":")[1])
        if length is None and not to_close:
            return head, data
        while length is None or len(data) < length:
            piece = sock.recv(65536)
            if not piece:
                break
            data += piece
        return head, data

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            accepted = time.monotonic()
            with conn:
                conn.settimeout(30)
                head, request = self._read_message(conn, False)
                self.authorizations += [line.decode(errors="replace") for line in head.split(b"\r\n")
                                        if line.lower().startswith(b"authorization:")]
                with socket.create_connection(("127.0.0.1", self.behind.port), timeout=30) as up:
                    up.sendall(request)
                    rhead, response = self._read_message(up, True)
                if self.sess:
                    response = rhead.replace(b"algorithm=MD5,", b"algorithm=MD5-sess,") + response[len(rhead):]
                conn.sendall(response)
                self.times.append((accepted, time.monotonic()))

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(30)


def download_args(url, key, size=0, delay=0, file_type="1 Firmware Upgrade Image"):
    return {"CommandKey": key, "FileType": file_type, "URL": url, "Username": USER, "Password": PASSWORD,
            "FileSize": size, "DelaySeconds": delay}


# After the restart the stored result goes out in the first session, with
# the boot.
def report_sessions(key, fault=0):
    return [
        # The CWMP 1.0 schema lists no 9018 among TransferComplete's codes.
        [{"expect": "Inform", "events": [["1 BOOT", ""], ["7 TRANSFER COMPLETE", key]]},
         {"respond": "InformResponse"},
         {"expect": "TransferComplete", "fields": {"CommandKey": key, "FaultStruct/FaultCode": str(fault)},
          "schema": "ok" if fault != 9018 else "any"},
         {"respond": "TransferCompleteResponse"},
         {"expect": "empty"}, {"respond": 204}, {"expect": "closing", "optional": True}],
    ]


def reports(*results):
    """Steps that expect one TransferComplete for each (key, fault), in
    order, each answered."""
    steps = []
    for key, fault in results:
        steps += [{"expect": "TransferComplete", "fields": {"CommandKey": key, "FaultStruct/FaultCode": str(fault)},
                   "schema": "any"},
                  {"respond": "TransferCompleteResponse"}]
    return steps


class SlowServer(Relay):
    """Serves one file over HTTP/1.1 on 127.0.0.1: the header and the first
    `first` bytes at once, the rest after `pause` seconds."""

    def __init__(self, data, first=1000, pause=2.0):
        self.data, self.first, self.pause = data, first, pause
        self.requests = 0
        super().__init__(None)

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                try:
                    self._read_message(conn, False)
                    self.requests += 1
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                                 % len(self.data) + self.data[:self.first])
                    time.sleep(self.pause)
                    conn.sendall(self.data[self.first:])
                except OSError:
                    pass


def transfer_complete(server, key):
    """The arguments of the TransferComplete with this command key."""
    for session in server.transcript()["sessions"]:
        for ex in session["exchanges"]:
            summary = ex["request"].get("summary") or {}
            if summary.get("method") == "TransferComplete" and summary["args"].get("CommandKey") == key:
                return summary["args"]
    raise AssertionError("no TransferComplete for " + key)


@unittest.skipUnless(os.path.exists(LIGHTTPD), "lighttpd not installed (packages lighttpd, lighttpd-mod-webdav)")
class Transfers(Router):
    def setUp(self):
        self.www = Lighttpd()
        self.addCleanup(self.www.stop)
        self.firmware = image(1, os.urandom(3000))
        self.www.put("/digest/fw.img", self.firmware)
        self.www.put("/pub/fw.img", self.firmware)

    def flash(self):
        with open(os.path.join(self.root, "var/board/flash.bin"), "rb") as f:
            return f.read()

    def test_download_at_once_is_flashed_and_reported_after_the_reboot(self):
        before = int(time.time())
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Download", "args": download_args(self.www.url("/digest/fw.img"), "fw-1")},
                         {"expect": "DownloadResponse", "fields": {"Status": "1"}}),
        ] + report_sessions("fw-1"))
        self.init.wait_boots(2)
        self.finish()
        self.assertEqual(self.flash(), self.firmware)
        args = transfer_complete(self.server, "fw-1")
        start, complete = cwmp_seconds(args["StartTime"]), cwmp_seconds(args["CompleteTime"])
        self.assertLessEqual(before, start)
        self.assertLessEqual(start, complete)
        self.assertLessEqual(complete, time.time())

    def test_download_from_an_ipv6_server_with_digest(self):
        www6 = Lighttpd(host="::1")
        self.addCleanup(www6.stop)
        www6.put("/digest/fw.img", self.firmware)
        url = www6.url("/digest/fw.img")
        self.assertTrue(url.startswith("http://[::1]:"), url)
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Download", "args": download_args(url, "fw-6")},
                         {"expect": "DownloadResponse", "fields": {"Status": "1"}}),
        ] + report_sessions("fw-6"))
        self.init.wait_boots(2)
        self.finish()
        self.assertEqual(self.flash(), self.firmware)  # the server has ::1 alone

    def test_deferred_download_is_flashed_and_reported_after_the_reboot(self):
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Download", "args": download_args(self.www.url("/pub/fw.img"), "fw-2", size=3016)},
                         {"expect": "DownloadResponse", "fields": {"Status": "1"}}),
        ] + report_sessions("fw-2"))
        self.init.wait_boots(2)
        self.finish()
        self.assertEqual(self.flash(), self.firmware)

    def test_corrupt_image_keeps_the_old_one_and_reports_9018(self):
        bad = bytearray(image(1, os.urandom(500)))
        bad[-1] ^= 0xFF
        self.www.put("/pub/bad.img", bytes(bad))
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Download", "args": download_args(self.www.url("/pub/bad.img"), "bad-1")},
                         {"expect": "DownloadResponse", "fields": {"Status": "1"}}),
        ] + report_sessions("bad-1", 9018))
        self.init.wait_boots(2)
        self.finish()
        self.assertFalse(os.path.exists(os.path.join(self.root, "var/board/flash.bin")))

    def test_failures_reported_as_the_download_fault(self):
        cases = [("https://127.0.0.1/fw.img", "1", 0, 9002),
                 (self.www.url("/pub/fw.img"), "4", 0, 9003),
                 (self.www.url("/pub/fw.img"), "1", 99, 9002)]
        steps = []
        for url, file_type, size, fault in cases:
            steps += [{"send": "Download", "args": download_args(url, "f", size=size, file_type=file_type)},
                      {"expect": "Fault", "fault_code": fault}]
        self.start([boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]], *steps)])
        self.finish()
        self.assertEqual(self.init.boots, 1)

    def test_uploads_arrive_byte_for_byte(self):
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Upload", "args": {"CommandKey": "up-1", "FileType": "1 Vendor Configuration File",
                                                     "URL": self.www.url("/digest/up/config.txt"),
                                                     "Username": USER, "Password": PASSWORD, "DelaySeconds": 0}},
                         {"expect": "UploadResponse", "fields": {"Status": "1"}}),
            [{"expect": "Inform", "events": [["7 TRANSFER COMPLETE", "up-1"]]}, {"respond": "InformResponse"},
             {"expect": "TransferComplete", "fields": {"CommandKey": "up-1", "FaultStruct/FaultCode": "0"}},
             {"respond": "TransferCompleteResponse"},
             {"expect": "empty"}, {"respond": 204}, {"expect": "closing", "optional": True}],
        ])
        self.finish()
        with open(os.path.join(self.www.www, "digest/up/config.txt"), "rb") as f:
            text = f.read()
        self.assertTrue(text.startswith(b"# Quillon router configuration\n"), text[:200])

    def test_stored_download_survives_a_crash(self):
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Download",
                          "args": download_args(self.www.url("/digest/fw.img"), "late-1", delay=300)},
                         {"expect": "DownloadResponse", "fields": {"Status": "1"}}),
            # After the crash: the second session resumes the stored download,
            # which reboots the device.
            boot_session([["1 BOOT", ""]], {"send": "ScheduleInform", "args": {"DelaySeconds": 1, "CommandKey": "c"}},
                         {"expect": "ScheduleInformResponse"}),
            [{"expect": "Inform", "events": [["3 SCHEDULED", ""], ["M ScheduleInform", "c"]]},
             {"respond": "InformResponse"}, {"expect": "empty", "optional": True}, {"respond": 204},
             {"expect": "closing", "optional": True}],
        ] + report_sessions("late-1"))
        deadline = time.monotonic() + 30
        while len(self.server.transcript()["sessions"]) < 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1.5)  # the first session ends; nothing is transferred
        self.assertFalse(os.path.exists(os.path.join(self.root, "var/board/flash.bin")))
        os.makedirs(os.path.dirname(self.init.request_path()), exist_ok=True)
        open(self.init.request_path(), "w").close()  # SIGKILL and a new start
        self.init.wait_boots(3, timeout=90)
        self.finish()
        self.assertEqual(self.flash(), self.firmware)


    def kill_when(self, count, method, timeout=60):
        """SIGKILL of the agent (and a new start) once the ACS has read
        `count` requests of this method."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seen = [ex for session in self.server.transcript()["sessions"] for ex in session["exchanges"]
                    if (ex["request"].get("summary") or {}).get("method") == method]
            if len(seen) >= count:
                os.makedirs(os.path.dirname(self.init.request_path()), exist_ok=True)
                open(self.init.request_path(), "w").close()
                return
            time.sleep(0.05)
        self.fail("no %d %s within %d s" % (count, method, timeout))

    def test_stored_download_runs_apart_from_the_next_session(self):
        # The stored download is resumed after the second session; a slow
        # server keeps it busy while that session transfers a 99-byte file
        # at once. The two never share the image.
        slow_image = image(1, os.urandom(3000))
        slow = SlowServer(slow_image)
        self.addCleanup(slow.stop)
        small = image(1, os.urandom(83))
        self.assertEqual(len(small), 99)
        self.www.put("/pub/small.img", small)
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Download", "args": download_args(slow.url("/slow.img"), "late", size=3016,
                                                                      delay=300)},
                         {"expect": "DownloadResponse", "fields": {"Status": "1"}},
                         {"send": "ScheduleInform", "args": {"DelaySeconds": 1, "CommandKey": "s"}},
                         {"expect": "ScheduleInformResponse"}),
            [{"expect": "Inform", "events": [["3 SCHEDULED", ""], ["M ScheduleInform", "s"]]},
             {"respond": "InformResponse"}, {"expect": "empty"},
             {"send": "Download", "args": download_args(self.www.url("/pub/small.img"), "now", size=99)},
             {"expect": "DownloadResponse", "fields": {"Status": "1"}},
             {"respond": 204, "delay": 4}, {"expect": "closing", "optional": True}],
            [{"expect": "Inform", "events": [["1 BOOT", ""], ["7 TRANSFER COMPLETE", "now"]]},
             {"respond": "InformResponse"}] + reports(("now", 0)) + [
             {"expect": "empty"}, {"send": "ScheduleInform", "args": {"DelaySeconds": 1, "CommandKey": "t"}},
             {"expect": "ScheduleInformResponse"}, {"respond": 204}, {"expect": "closing", "optional": True}],
            [{"expect": "Inform", "events": [["3 SCHEDULED", ""], ["M ScheduleInform", "t"]]},
             {"respond": "InformResponse"}, {"expect": "empty"}, {"respond": 204},
             {"expect": "closing", "optional": True}],
        ] + report_sessions("late"))
        self.init.wait_boots(3, timeout=90)
        self.finish(timeout=90)
        self.assertEqual(self.flash(), slow_image)
        self.assertEqual(slow.requests, 1)

    def test_every_transfer_of_a_session_is_reported_across_the_reboot(self):
        # An upload and a reboot; then an upload and a deferred download that
        # fails: every result goes out, each with its own command key.
        up = {"FileType": "1 Vendor Configuration File", "URL": self.www.url("/pub/up/cfg.txt"),
              "Username": "", "Password": "", "DelaySeconds": 0}
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Upload", "args": dict(up, CommandKey="up-1")}, {"expect": "UploadResponse"},
                         {"send": "Reboot", "args": {"CommandKey": "rb"}}, {"expect": "RebootResponse"}),
            [{"expect": "Inform", "events": [["1 BOOT", ""], ["M Reboot", "rb"], ["7 TRANSFER COMPLETE", "up-1"]]},
             {"respond": "InformResponse"}] + reports(("up-1", 0)) + [
             {"expect": "empty"},
             {"send": "Upload", "args": dict(up, CommandKey="up-2")}, {"expect": "UploadResponse"},
             {"send": "Download", "args": download_args(self.www.url("/pub/none.img"), "dl-2", size=5000)},
             {"expect": "DownloadResponse"},
             {"respond": 204}, {"expect": "closing", "optional": True}],
            [{"expect": "Inform", "events": [["7 TRANSFER COMPLETE", "up-2"]]},
             {"respond": "InformResponse"}] + reports(("up-2", 0), ("dl-2", 9010)) + [
             {"expect": "empty"}, {"respond": 204}, {"expect": "closing", "optional": True}],
        ])
        self.init.wait_boots(2)
        self.finish(timeout=90)

    def test_results_survive_a_kill_before_the_session_ends(self):
        # Both RPCs are answered, then the agent dies before the session
        # ends: nothing was sent or written, and both are reported as
        # failed, also after a second kill before the ACS answered.
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Upload", "args": {"CommandKey": "up-3", "FileType": "1 Vendor Configuration File",
                                                     "URL": self.www.url("/pub/up/cfg.txt"), "DelaySeconds": 0}},
                         {"expect": "UploadResponse"},
                         {"send": "Download", "args": download_args(self.www.url("/pub/fw.img"), "dl-3")},
                         {"expect": "DownloadResponse", "fields": {"Status": "1"}},
                         {"delay": 4}, {"close": True})[:-2],
            [{"expect": "Inform", "events": [["1 BOOT", ""], ["7 TRANSFER COMPLETE", "up-3"]]},
             {"respond": "InformResponse"},
             {"expect": "TransferComplete", "fields": {"CommandKey": "up-3", "FaultStruct/FaultCode": "9011"},
              "schema": "any"},
             {"delay": 4}, {"close": True}],
            [{"expect": "Inform", "events": [["1 BOOT", ""], ["7 TRANSFER COMPLETE", "up-3"]]},
             {"respond": "InformResponse"}] + reports(("up-3", 9011), ("dl-3", 9010)) + [
             {"expect": "empty"}, {"respond": 204}, {"expect": "closing", "optional": True}],
        ])
        self.kill_when(1, "DownloadResponse")
        self.init.wait_boots(2)
        self.kill_when(1, "TransferComplete")
        self.init.wait_boots(3)
        self.finish(timeout=90)
        self.assertFalse(os.path.exists(os.path.join(self.root, "var/board/flash.bin")))
        self.assertFalse(os.path.exists(os.path.join(self.www.www, "pub/up/cfg.txt")))

    def test_result_survives_a_kill_before_its_answer(self):
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "Download", "args": download_args(self.www.url("/pub/fw.img"), "fw-k")},
                         {"expect": "DownloadResponse", "fields": {"Status": "1"}}),
            [{"expect": "Inform", "events": [["1 BOOT", ""], ["7 TRANSFER COMPLETE", "fw-k"]]},
             {"respond": "InformResponse"},
             {"expect": "TransferComplete", "fields": {"CommandKey": "fw-k", "FaultStruct/FaultCode": "0"}},
             {"delay": 4}, {"close": True}],
        ] + report_sessions("fw-k"))
        self.init.wait_boots(2)
        self.kill_when(1, "TransferComplete")
        self.init.wait_boots(3)
        self.finish(timeout=90)
        self.assertEqual(self.flash(), self.firmware)


CONFIG, LOG = "1 Vendor Configuration File", "2 Vendor Log File"
# Where the reference device library writes each kind of download.
WRITTEN = {1: "var/board/flash.bin", 2: "var/board/web.bin", 3: "var/board/config.bin"}
KIND = {"1": 1, "1 Firmware Upgrade Image": 1, "2": 2, "2 Web Content": 2, "3": 3,
        "3 Vendor Configuration File": 3}
WRONG = "not-the-password"


@unittest.skipUnless(os.path.exists(LIGHTTPD) and os.path.exists(APACHE),
                     "lighttpd and apache2 needed (packages lighttpd, lighttpd-mod-webdav, apache2)")
class EveryServer(Router):
    """lighttpd, Apache and lighttpd behind the MD5-sess relay, with every
    authentication they offer, for each kind of file and both roads."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = {kind: image(kind, os.urandom(3000)) for kind in (1, 2, 3)}
        cls.lighttpd = Lighttpd()
        try:
            cls.apache = Apache()
        except RuntimeError:
            cls.lighttpd.stop()
            raise
        cls.sess = Relay(cls.lighttpd, sess=True)
        for server in (cls.lighttpd, cls.apache):
            for area in ("pub", "basic", "digest"):
                for kind, data in cls.files.items():
                    server.put("/%s/%d.img" % (area, kind), data)

    @classmethod
    def tearDownClass(cls):
        cls.sess.stop()
        cls.apache.stop()
        cls.lighttpd.stop()

    def file_server(self, name):
        return {"lighttpd": self.lighttpd, "apache": self.apache, "lighttpd MD5-sess": self.sess}[name]

    def read_root(self, path):
        try:
            with open(os.path.join(self.root, path), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_downloads_are_written_and_reported_after_the_reboot(self):
        # FileSize 0: at once; 5000: deferred to the end of the session.
        cases = [
            ("lighttpd", "/basic/", 0, "3 Vendor Configuration File"),
            ("lighttpd", "/digest/", 5000, "2 Web Content"),
            ("lighttpd MD5-sess", "/digest/", 0, "1 Firmware Upgrade Image"),
            ("lighttpd MD5-sess", "/digest/", 5000, "3"),
            ("apache", "/pub/", 5000, "1"),
            ("apache", "/basic/", 0, "2 Web Content"),
            ("apache", "/basic/", 5000, "3 Vendor Configuration File"),
            ("apache", "/digest/", 0, "1 Firmware Upgrade Image"),
            ("apache", "/digest/", 5000, "2"),
        ]
        for name, area, size, file_type in cases:
            with self.subTest(server=name, area=area, size=size, file_type=file_type):
                kind = KIND[file_type]
                key = "dl-%d-%d" % (kind, size)
                url = self.file_server(name).url("%s%d.img" % (area, kind))
                seen = len(self.sess.authorizations)
                before = int(time.time())
                self.start([
                    boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                                 {"send": "Download", "args": download_args(url, key, size, file_type=file_type)},
                                 {"expect": "DownloadResponse", "fields": {"Status": "1"}}),
                ] + report_sessions(key))
                self.init.wait_boots(2)
                self.finish()
                self.assertEqual(self.read_root(WRITTEN[kind]), self.files[kind])
                for other in set(WRITTEN) - {kind}:
                    self.assertIsNone(self.read_root(WRITTEN[other]))
                args = transfer_complete(self.server, key)
                start, complete = cwmp_seconds(args["StartTime"]), cwmp_seconds(args["CompleteTime"])
                self.assertLessEqual(before, start)
                self.assertLessEqual(start, complete)
                self.assertLessEqual(complete, time.time())
                if name.endswith("MD5-sess"):
                    digest = [a for a in self.sess.authorizations[seen:] if "Digest " in a]
                    self.assertTrue(digest and re.search(r'algorithm="?MD5-sess"?,', digest[-1]), digest)
                self.doCleanups()

    def test_refused_credentials_give_9012(self):
        # At once the Download itself is answered with the fault; deferred,
        # the failure is reported by TransferComplete right after the session.
        at_once = [("lighttpd", "/basic/"), ("apache", "/digest/")]
        deferred = [("lighttpd", "/basic/"), ("lighttpd", "/digest/"), ("apache", "/basic/"),
                    ("apache", "/digest/")]
        steps = []
        for name, area in at_once:
            args = download_args(self.file_server(name).url(area + "1.img"), "now")
            args["Password"] = WRONG
            steps += [{"send": "Download", "args": args}, {"expect": "Fault", "fault_code": 9012}]
        script = [
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]],
                         {"send": "ScheduleInform", "args": {"DelaySeconds": 1, "CommandKey": "s"}},
                         {"expect": "ScheduleInformResponse"}),
            # The stored downloads are looked at once this second session has
            # started: the InformResponse waits for that.
            [{"expect": "Inform", "events": [["3 SCHEDULED", ""], ["M ScheduleInform", "s"]]},
             {"respond": "InformResponse", "delay": 2}, {"expect": "empty"}] + steps,
        ]
        for i, (name, area) in enumerate(deferred):
            args = download_args(self.file_server(name).url(area + "1.img"), "late-%d" % i, size=5000)
            args["Password"] = WRONG
            script[-1] += [{"send": "Download", "args": args},
                           {"expect": "DownloadResponse", "fields": {"Status": "1"}},
                           {"respond": 204}, {"expect": "closing", "optional": True}]
            script.append([{"expect": "Inform", "events": [["7 TRANSFER COMPLETE", "late-%d" % i]]},
                           {"respond": "InformResponse"},
                           {"expect": "TransferComplete",
                            "fields": {"CommandKey": "late-%d" % i, "FaultStruct/FaultCode": "9012"}},
                           {"respond": "TransferCompleteResponse"}, {"expect": "empty"}])
        script[-1] += [{"respond": 204}, {"expect": "closing", "optional": True}]
        self.start(script)
        self.finish(timeout=120)
        self.assertEqual(self.init.boots, 1)
        for path in WRITTEN.values():
            self.assertIsNone(self.read_root(path))

    def test_uploads_arrive_byte_for_byte(self):
        cases = [("lighttpd", "/basic/up/config.txt", CONFIG, 0),
                 ("lighttpd", "/digest/up/log.txt", LOG, 0),
                 ("apache", "/basic/up/log.txt", LOG, 0),
                 ("apache", "/digest/up/config.txt", CONFIG, 0),
                 ("lighttpd", "/pub/up/config.txt", "3 Vendor Configuration File", 9003)]

        def upload(i):
            name, path, file_type, _ = cases[i]
            return [{"send": "Upload", "args": {"CommandKey": "up-%d" % i, "FileType": file_type,
                                                "URL": self.file_server(name).url(path), "Username": USER,
                                                "Password": PASSWORD, "DelaySeconds": 0}},
                    {"expect": "UploadResponse", "fields": {"Status": "1"}},
                    {"respond": 204}, {"expect": "closing", "optional": True}]

        def report(i):
            return [{"expect": "Inform", "events": [["7 TRANSFER COMPLETE", "up-%d" % i]]},
                    {"respond": "InformResponse"},
                    # The CWMP 1.0 schema lists no 9003 among TransferComplete's codes.
                    {"expect": "TransferComplete", "schema": "ok" if cases[i][3] != 9003 else "any",
                     "fields": {"CommandKey": "up-%d" % i, "FaultStruct/FaultCode": str(cases[i][3])}}]

        script = [[{"expect": "Inform", "events": [["0 BOOTSTRAP", ""], ["1 BOOT", ""]]},
                   {"respond": "InformResponse"}, {"expect": "empty"}] + upload(0)]
        # The first TransferComplete goes unanswered: the connection drops,
        # and the retry carries the event and the request again.
        script.append(report(0) + [{"close": True}])
        for i in range(len(cases)):
            script.append(report(i) + [{"respond": "TransferCompleteResponse"}, {"expect": "empty"}]
                          + (upload(i + 1) if i + 1 < len(cases) else
                             [{"respond": 204}, {"expect": "closing", "optional": True}]))
        self.start(script)
        self.finish(timeout=120)
        board_log = self.read_root("var/log/board.log")
        configs = []
        for name, path, file_type, fault in cases:
            if fault:
                continue
            data = self.file_server(name).get(path)
            self.assertTrue(data.endswith(b"\n") and not data.endswith(b"\r\n"), (name, path, data[-50:]))
            if file_type == CONFIG:
                self.assertTrue(data.startswith(b"# Quillon router configuration\n"), data[:100])
                configs.append(data)
            else:
                # The newest whole lines of the device log when it was sent.
                at = board_log.find(data)
                self.assertTrue(data and at >= 0 and (at == 0 or board_log[at - 1:at] == b"\n"), data[:200])
        self.assertEqual(len(configs), 2)
        self.assertEqual(configs[0], configs[1])
        self.assertFalse(os.path.exists(os.path.join(self.lighttpd.www, "pub/up/config.txt")))


class LighttpdTls(Lighttpd):
    """lighttpd over https (mod_openssl) with the given key and certificate."""

    def __init__(self, key, cert):
        self.key, self.cert = key, cert
        super().__init__()

    def command(self):
        cmd = super().command()
        with open(cmd[-1], "a") as f:
            f.write('server.modules += ("mod_openssl")\nssl.engine = "enable"\n'
                    'ssl.pemfile = "%s"\nssl.privkey = "%s"\n' % (self.cert, self.key))
        return cmd

    def url(self, path):
        return "https://localhost:%d%s" % (self.port, path)


@unittest.skipUnless(os.path.exists(LIGHTTPD) and os.path.exists("/usr/lib/lighttpd/mod_openssl.so")
                     and tls_certs.OPENSSL, "lighttpd with mod_openssl and openssl needed")
class HttpsTransfers(Router):
    """Downloads and Uploads from lighttpd over https, its certificate
    checked against the data model's CA file as the ACS's is."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = tempfile.mkdtemp(prefix="quillon-xfer-tls-")
        cls.pki = tls_certs.Pki(os.path.join(cls.dir, "ca"))
        cls.firmware = image(1, os.urandom(3000))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def server(self, key_cert):
        www = LighttpdTls(*key_cert)
        self.addCleanup(www.stop)
        www.put("/digest/fw.img", self.firmware)
        www.put("/basic/fw.img", self.firmware)
        return www

    def prepare_root(self):
        # The data model's CA file (ca_cert).
        shutil.copy(self.pki.ca, self.conf + "ca.pem")

    def flash(self):
        try:
            with open(os.path.join(self.root, "var/board/flash.bin"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_uploads_with_basic_and_digest_arrive_and_a_digest_download_is_flashed(self):
        www = self.server(self.pki.leaf())

        def upload(key, area):
            return {"CommandKey": key, "FileType": "1 Vendor Configuration File",
                    "URL": www.url("/%s/up/%s.txt" % (area, key)), "Username": USER, "Password": PASSWORD,
                    "DelaySeconds": 0}

        def reported(key):
            return [{"expect": "Inform", "events": [["7 TRANSFER COMPLETE", key]]}, {"respond": "InformResponse"},
                    {"expect": "TransferComplete", "fields": {"CommandKey": key, "FaultStruct/FaultCode": "0"}},
                    {"respond": "TransferCompleteResponse"}, {"expect": "empty"}]
        end = [{"respond": 204}, {"expect": "closing", "optional": True}]
        self.start([
            boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]], {"send": "Upload", "args": upload("up-1", "basic")},
                         {"expect": "UploadResponse", "fields": {"Status": "1"}}),
            reported("up-1") + [{"send": "Upload", "args": upload("up-2", "digest")},
                                {"expect": "UploadResponse", "fields": {"Status": "1"}}] + end,
            reported("up-2") + [{"send": "Download", "args": download_args(www.url("/digest/fw.img"), "fw-tls")},
                                {"expect": "DownloadResponse", "fields": {"Status": "1"}}] + end,
        ] + report_sessions("fw-tls"))
        self.init.wait_boots(2)
        self.finish()
        self.assertEqual(self.flash(), self.firmware)
        for path in ("basic/up/up-1.txt", "digest/up/up-2.txt"):
            with open(os.path.join(www.www, path), "rb") as f:
                self.assertTrue(f.read().startswith(b"# Quillon router configuration\n"), path)

    def test_bad_certificates_give_9012_and_nothing_is_flashed(self):
        cases = [("expired", self.pki.leaf(start="20200101000000Z", end="20200201000000Z"), "/digest/"),
                 ("self-signed", self.pki.self_signed(), "/basic/"),
                 ("name mismatch", self.pki.leaf(cn="files.example", san="DNS:files.example"), "/digest/")]
        steps = []
        for _, key_cert, area in cases:
            www = self.server(key_cert)
            steps += [{"send": "Download", "args": download_args(www.url(area + "fw.img"), "bad")},
                      {"expect": "Fault", "fault_code": 9012}]
        upload = {"CommandKey": "up-bad", "FileType": "1 Vendor Configuration File",
                  "URL": www.url("/basic/up/x.txt"), "Username": USER, "Password": PASSWORD, "DelaySeconds": 0}
        self.start([boot_session([["0 BOOTSTRAP", ""], ["1 BOOT", ""]], *steps,
                                 {"send": "Upload", "args": upload},
                                 {"expect": "UploadResponse", "fields": {"Status": "1"}}),
                    [{"expect": "Inform", "events": [["7 TRANSFER COMPLETE", "up-bad"]]},
                     {"respond": "InformResponse"},
                     {"expect": "TransferComplete",
                      "fields": {"CommandKey": "up-bad", "FaultStruct/FaultCode": "9012"}},
                     {"respond": "TransferCompleteResponse"}, {"expect": "empty"}, {"respond": 204},
                     {"expect": "closing", "optional": True}]])
        self.finish()
        self.assertEqual(self.init.boots, 1)
        self.assertIsNone(self.flash())
        with open(self.conf + "cpe.log", errors="replace") as f:
            log = f.read()
        for reason, _, _ in cases:
            self.assertIn("refused: " + reason, log)


if __name__ == "__main__":
    unittest.main()
