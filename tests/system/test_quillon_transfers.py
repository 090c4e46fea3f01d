"""Download and Upload end to end: the real quillon under the simulated
router's init, the reference device library (images in its documented
format, checked by CRC), the test ACS and a real lighttpd on loopback.
A download is written to the simulated flash, the device reboots, and the
TransferComplete reaches the ACS in a later session; a download stored for
later survives a crash of the agent.

Run inside `unshare --net --ipc` (CTest does). Environment (set by CTest):
QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL, ROUTER_INIT.
"""
import calendar
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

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


class Lighttpd:
    """lighttpd serving /pub (open), /basic and /digest (htdigest file),
    with WebDAV PUT below /<area>/up/."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quillon-xfer-www-")
        self.www = os.path.join(self.dir, "www")
        for area in ("pub", "basic", "digest"):
            os.makedirs(os.path.join(self.www, area, "up"))
        import hashlib
        ha1 = hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest()
        with open(os.path.join(self.dir, "htdigest"), "w") as f:
            f.write("%s:%s:%s\n" % (USER, REALM, ha1))
        self.port = free_port()
        conf = os.path.join(self.dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                    'server.modules = ("mod_auth", "mod_authn_file", "mod_webdav")\n'
                    'auth.backend = "htdigest"\nauth.backend.htdigest.userfile = "%s/htdigest"\n'
                    'auth.require = ("/basic/" => ("method" => "basic", "realm" => "%s", "require" => "valid-user"),'
                    ' "/digest/" => ("method" => "digest", "realm" => "%s", "require" => "valid-user"))\n'
                    '$HTTP["url"] =~ "^/[a-z]+/up/" { webdav.activate = "enable" webdav.is-readonly = "disable" }\n'
                    % (self.www, self.port, self.dir, REALM, REALM))
        self.proc = subprocess.Popen([LIGHTTPD, "-D", "-f", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        import socket
        for _ in range(200):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.025)

    def put(self, path, data):
        with open(os.path.join(self.www, path.lstrip("/")), "wb") as f:
            f.write(data)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        shutil.rmtree(self.dir, True)


def download_args(url, key, size=0, delay=0, file_type="1 Firmware Upgrade Image"):
    return {"CommandKey": key, "FileType": file_type, "URL": url, "Username": USER, "Password": PASSWORD,
            "FileSize": size, "DelaySeconds": delay}


# After the restart the stored result is queued once the second session has
# started: the boot session asks for that second session, which holds its
# InformResponse back until the TransferComplete is queued.
def report_sessions(key, fault=0):
    return [
        boot_session([["1 BOOT", ""]], {"send": "ScheduleInform", "args": {"DelaySeconds": 1, "CommandKey": "s"}},
                     {"expect": "ScheduleInformResponse"}),
        # The stored result is queued right after this session has started
        # (the second of the event loop after the start), so this Inform may
        # or may not already carry "7 TRANSFER COMPLETE"; the request itself
        # goes out in this session either way.
        [{"expect": "Inform", "events_include": [["3 SCHEDULED", ""], ["M ScheduleInform", "s"]]},
         {"respond": "InformResponse", "delay": 2},
         # The CWMP 1.0 schema lists no 9018 among TransferComplete's codes.
         {"expect": "TransferComplete", "fields": {"CommandKey": key, "FaultStruct/FaultCode": str(fault)},
          "schema": "ok" if fault != 9018 else "any"},
         {"respond": "TransferCompleteResponse"},
         {"expect": "empty"}, {"respond": 204}, {"expect": "closing", "optional": True}],
    ]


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

    def transfer_complete(self, key):
        for session in self.server.transcript()["sessions"]:
            for ex in session["exchanges"]:
                summary = ex["request"].get("summary") or {}
                if summary.get("method") == "TransferComplete":
                    return summary["args"]
        self.fail("no TransferComplete for " + key)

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
        args = self.transfer_complete("fw-1")
        start, complete = cwmp_seconds(args["StartTime"]), cwmp_seconds(args["CompleteTime"])
        self.assertLessEqual(before, start)
        self.assertLessEqual(start, complete)
        self.assertLessEqual(complete, time.time())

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


if __name__ == "__main__":
    unittest.main()
