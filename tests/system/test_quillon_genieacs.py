#!/usr/bin/python3
"""The real quillon (reference device library, sample data models) managed
by the real GenieACS 1.2.16, with Digest authentication towards the ACS and
on connection requests: registration on the first Inform, then tasks queued
through GenieACS's northbound interface, each delivered by a connection
request (`POST /devices/<id>/tasks?connection_request`, 200 = done).

Run inside `unshare --net --ipc` (CTest does). Skips, saying what is missing,
without node, npm, python3-mockupdb, python3-mongomock, python3-pymongo or
the peers folder of the shared material (ROUTER_SHARED_DIR).

Environment (set by CTest): QUILLON_BIN, LIBBOARD, MODELS_DIR, CDBTOOL,
ROUTER_SHARED_DIR, GENIEACS_CACHE (where the GenieACS copy with its packages
is kept between runs).

New tasks (reboot, factory reset, download) fit in as further test methods
over the same fixture: `self.task(...)` delivers one, `self.doc(...)` reads
what GenieACS then holds.
"""
import calendar
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import genieacs  # noqa: E402
import tls_certs  # noqa: E402
from agent_root import CDBTOOL, LIBBOARD, MODELS, QUILLON, SANITIZER_MARKS, make_agent_root, read_log  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "board"))
from router_init import RouterInit  # noqa: E402

ACS_USER, ACS_PASSWORD = "cpe-genie-4411", "AcsPw-g7Yq2"
CR_USER, CR_PASSWORD = "cr-genie-9035", "CrPw-k3Lm8"
IGD = "InternetGatewayDevice."
MS = IGD + "ManagementServer."
PORT_MAPPING = IGD + "WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.PortMapping"


def cache_dir():
    if os.environ.get("GENIEACS_CACHE"):
        return os.environ["GENIEACS_CACHE"]
    # beside the build tree's quillon/core/quillon
    return os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(QUILLON)))),
                        "genieacs-cache")


def model_parameters(model_file, root_name, doc):
    """Every parameter path of a data model file under root_name, with the
    instances of its tables as GenieACS holds them in doc: (paths, number of
    table instances walked)."""
    root = next(o for o in ET.parse(model_file).getroot().iter("obj") if o.get("name") == root_name)
    paths, instances = [], [0]

    def walk(obj, node, prefix):
        for child in obj:
            if child.tag == "param":
                paths.append(prefix + child.get("name"))
            elif child.tag == "obj":
                name = child.get("name")
                template = next((c for c in child if c.tag == "obj" and c.get("name") == "0"), None)
                sub = node.get(name, {}) if isinstance(node, dict) else {}
                if template is None:
                    walk(child, sub, prefix + name + ".")
                    continue
                for n in sorted((k for k in sub if k.isdigit()), key=int):
                    instances[0] += 1
                    walk(template, sub[n], "%s%s.%s." % (prefix, name, n))

    walk(root, doc.get(root_name, {}), root_name + ".")
    return paths, instances[0]


@unittest.skipUnless(QUILLON and LIBBOARD and MODELS and CDBTOOL,
                     "QUILLON_BIN, LIBBOARD, MODELS_DIR and CDBTOOL must name the programs (CTest sets them)")
class GenieAcsFixture(unittest.TestCase):
    """GenieACS and the agent, started once per test class; the agent runs
    under the simulated router's init, which power-cycles the router when
    the device library reboots it."""
    @classmethod
    def setUpClass(cls):
        missing = genieacs.missing_prerequisites()
        if missing:
            raise unittest.SkipTest(missing)
        genieacs.loopback_up()
        cls.root, cls.conf, cls.env = make_agent_root("quillon-genieacs-", LIBBOARD, MODELS)
        tls = None
        if getattr(cls, "https", False):
            # A CA of the test's own signs GenieACS's certificate; the agent
            # trusts it through the data model's CA file.
            pki = tls_certs.Pki(os.path.join(cls.root, "pki"))
            tls = pki.leaf()
            shutil.copy(pki.ca, cls.conf + "ca.pem")
        cls.acs = genieacs.GenieAcs(cache_dir(), os.path.join(cls.root, "genieacs"),
                                    auth=(ACS_USER, ACS_PASSWORD), cr_auth=(CR_USER, CR_PASSWORD),
                                    fs=getattr(cls, "with_fs", False),
                                    cwmp_host=getattr(cls, "cwmp_host", "127.0.0.1"), tls=tls)
        try:
            cls.acs.start()
            cls.cr_port = genieacs.free_port()
            # Periodic informs off: every session here is asked for.
            script = ('op\nid 300005\nwr "%s\nid 300006\nwr "%s\nid 300007\nwr "%s\nid 300011\nwr %d\n'
                      'id 300012\nwr "%s\nid 300013\nwr "%s\nid 300020\nwr 0@2\nq\n'
                      % (cls.acs.cwmp_url, ACS_USER, ACS_PASSWORD, cls.cr_port, CR_USER, CR_PASSWORD))
            p = subprocess.run([CDBTOOL, "-b"], input=script, capture_output=True, text=True, env=cls.env,
                               timeout=60)
            if p.returncode != 0:
                raise RuntimeError("cdbtool failed:\n" + p.stdout + p.stderr)
            # A log large enough not to rotate during the tests, which read it.
            cls.init = RouterInit(cls.root, [QUILLON, "-F", cls.conf, "-M", "1", "-L", "4", "-S", "16384"],
                                  cls.env).start()
            cls.device_id = cls.wait_for_device()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def wait_for_device(cls, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cls.init.ended is not None:
                raise RuntimeError("quillon ended with %s:\n%s" % (cls.init.ended, cls.agent_log()[-3000:]))
            found = cls.acs.devices(projection=["_id"])
            if found:
                return found[0]["_id"]
            time.sleep(0.2)
        raise RuntimeError("the agent did not register with GenieACS within %g s:\nagent:\n%s\ncwmp:\n%s"
                           % (timeout, cls.agent_log()[-3000:], cls.acs.log("cwmp")[-3000:]))

    @classmethod
    def tearDownClass(cls):
        # SIGTERM stops the agent in an orderly way: exit status 0, and the
        # sanitizers' exit checks (leaks) find nothing.
        problem = None
        init = getattr(cls, "init", None)
        if init is not None:
            status = init.stop()
            err = init.stderr_text()
            if status != 0 or any(mark in err for mark in SANITIZER_MARKS):
                problem = "quillon after SIGTERM: exit status %s; standard error:\n%s" % (status, err[-4000:])
        cls.acs.stop()
        if os.environ.get("GENIEACS_TEST_KEEP"):
            print("kept %s" % cls.root, file=sys.stderr)
        else:
            shutil.rmtree(cls.root, True)
        if problem:
            raise AssertionError(problem)

    # GenieACS's own complaints a test expects (a message of its log).
    GENIEACS_EXPECTED = ()

    def setUp(self):
        self.cwmp_log_start = len(self.acs.log("cwmp"))

    def tearDown(self):
        # GenieACS logs every fault, broken session, failed authentication
        # or bad message at a level above INFO.
        complaints = [line for line in self.acs.log("cwmp")[self.cwmp_log_start:].splitlines()
                      if line.strip() and " [INFO] " not in line
                      and not any(text in line for text in self.GENIEACS_EXPECTED)]
        self.assertEqual(complaints, [])
        err = self.init.stderr_text()
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err)
        log = self.agent_log()
        for secret in (ACS_PASSWORD, CR_PASSWORD):
            self.assertNotIn(secret, log + err)
        self.assertIsNone(self.init.ended, "quillon ended")

    # -- helpers

    @classmethod
    def agent_log(cls):
        return read_log(cls.conf)

    def task(self, task, expect=200):
        """Delivers one task through a connection request; returns the
        NBI's answer body."""
        status, body = self.acs.task(self.device_id, task)
        if status != expect:
            self.fail("%s: NBI status %s, expected %s; %s\nfaults: %s\nagent log:\n%s\ncwmp log:\n%s"
                      % (task.get("name"), status, expect, body, self.acs.faults(self.device_id),
                         self.agent_log()[-4000:], self.acs.log("cwmp")[-3000:]))
        return body

    def db(self, *keys):
        """The device library's values in the configuration database, read
        with cdbtool: key -> bytes, or None for a key that is not there."""
        script = "op\n" + "".join("id %x\nrd\n" % k for k in keys) + "q\n"
        p = subprocess.run([CDBTOOL, "-b"], input=script, capture_output=True, text=True, env=self.env,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        reads = re.findall(r"^read=(-?\d+)\n(?:((?:[0-9A-F]{2} )+).*\n)?", p.stdout, re.M)
        self.assertEqual(len(reads), len(keys), p.stdout)
        return {k: bytes.fromhex(h) if int(n) > 0 else None for k, (n, h) in zip(keys, reads)}

    @staticmethod
    def number(data):
        return int.from_bytes(data, "little", signed=True)

    @staticmethod
    def text(data):
        return data.split(b"\0")[0].decode()

    def doc(self, projection=None):
        return self.acs.device(self.device_id, projection)

    def get_values(self, *names):
        self.task({"name": "getParameterValues", "parameterNames": list(names)})
        doc = self.doc(list(names))
        return {n: genieacs.value(doc, n) for n in names}

    def inform_events(self):
        """The event lists of the Informs GenieACS has logged, in order."""
        return [e.split(",") for e in re.findall(r'informEvent="([^"]*)"', self.acs.log("cwmp"))]

    def wait_for_inform(self, count, timeout=60):
        """Waits until GenieACS has logged count Informs; returns the last
        one's events."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            events = self.inform_events()
            if len(events) >= count:
                return events[count - 1]
            time.sleep(0.2)
        self.fail("%d Informs at GenieACS, expected %d:\n%s" % (len(self.inform_events()), count,
                                                                 self.agent_log()[-3000:]))


class GenieAcsManagesTheAgent(GenieAcsFixture):
    def test_registration_on_the_first_inform_with_digest(self):
        doc = self.doc()
        info = doc["_deviceId"]
        self.assertEqual(self.device_id, "%s-%s-%s" % (info["_OUI"], info["_ProductClass"], info["_SerialNumber"]))
        for field, name in (("_Manufacturer", "Manufacturer"), ("_OUI", "ManufacturerOUI"),
                            ("_ProductClass", "ProductClass"), ("_SerialNumber", "SerialNumber")):
            self.assertEqual(info[field], genieacs.value(doc, IGD + "DeviceInfo." + name))
        self.assertIn("_registered", doc)
        cwmp = self.acs.log("cwmp")
        self.assertEqual(cwmp.count("New device registered"), 1)
        self.assertIn('informEvent="0 BOOTSTRAP,1 BOOT"', cwmp.partition("New device registered")[0])
        self.assertEqual(genieacs.value(doc, MS + "ConnectionRequestURL"), "http://127.0.0.1:%d/0" % self.cr_port)
        log = self.agent_log()
        # GenieACS challenges the Inform; the agent answers on the same
        # connection, so no session has to be retried.
        self.assertIn("NEED AUTH\n", log)
        self.assertNotIn("retry 1 in", log)
        self.assertEqual(self.acs.faults(self.device_id), [])

    def test_read_and_set_values(self):
        # Write-only parameters read as empty texts.
        names = [IGD + "DeviceInfo.SoftwareVersion", MS + "PeriodicInformInterval", MS + "PeriodicInformEnable",
                 MS + "ConnectionRequestUsername", MS + "ConnectionRequestPassword", MS + "Password"]
        got = self.get_values(*names)
        self.assertTrue(got[IGD + "DeviceInfo.SoftwareVersion"])
        self.assertEqual(got[MS + "PeriodicInformEnable"], False)
        self.assertEqual(got[MS + "ConnectionRequestUsername"], CR_USER)
        self.assertEqual((got[MS + "ConnectionRequestPassword"], got[MS + "Password"]), ("", ""))
        # One value of each type, each different from what the device holds
        # and none that makes the device reboot.
        new = [(MS + "PeriodicInformInterval", 7213, "xsd:unsignedInt"),
               (IGD + "DeviceInfo.ProvisioningCode", "genie-prov-17", "xsd:string"),
               (MS + "PeriodicInformTime", "2031-05-06T07:08:09Z", "xsd:dateTime"),
               (MS + "PeriodicInformEnable", True, "xsd:boolean")]
        self.task({"name": "setParameterValues", "parameterValues": [list(n) for n in new]})
        got = self.get_values(*[n for n, _, _ in new])
        self.assertEqual(got[MS + "PeriodicInformInterval"], 7213)
        self.assertEqual(got[IGD + "DeviceInfo.ProvisioningCode"], "genie-prov-17")
        self.assertEqual(got[MS + "PeriodicInformTime"][:19], "2031-05-06T07:08:09")
        self.assertEqual(got[MS + "PeriodicInformEnable"], True)
        # GenieACS may take a value it has just set as fresh and not ask
        # again: the device library's keys show what the agent stored.
        db = self.db(0x300021, 0x310108, 0x310200, 0x300020)
        self.assertEqual(self.number(db[0x300021]), 7213)
        self.assertEqual(self.text(db[0x310108]), "genie-prov-17")
        self.assertEqual(self.number(db[0x310200]), calendar.timegm((2031, 5, 6, 7, 8, 9)))
        self.assertEqual(self.number(db[0x300020]), 1)

    def test_refresh_management_server_and_the_whole_tree(self):
        model = os.path.join(MODELS, "param.xml")
        self.task({"name": "refreshObject", "objectName": MS[:-1]})
        held = dict(genieacs.leaves(self.doc([MS[:-1]])))
        expected = [p for p in model_parameters(model, "InternetGatewayDevice", self.doc())[0] if p.startswith(MS)]
        self.assertEqual(sorted(held), sorted(expected))
        # GenieACS walks the tree level by level with GetParameterNames and
        # reads the values in batches: afterwards it holds every parameter of
        # the model, each instance of each table, each with its value. (The
        # empty path names the TR-098 root only, so that is the tree GenieACS
        # manages.)
        self.task({"name": "refreshObject", "objectName": ""})
        doc = self.doc([IGD[:-1]])
        expected, instances = model_parameters(model, "InternetGatewayDevice", doc)
        self.assertGreaterEqual(instances, 6)  # LANDevice.1, WANDevice.1, ...
        held = dict(genieacs.leaves(doc))
        self.assertEqual(sorted(held), sorted(expected))
        self.assertEqual([p for p, node in held.items() if "_value" not in node], [])
        self.assertEqual(self.acs.faults(self.device_id), [])

    def test_add_and_delete_a_port_mapping(self):
        self.task({"name": "refreshObject", "objectName": PORT_MAPPING})
        table = genieacs.parameter(self.doc([PORT_MAPPING]), PORT_MAPPING) or {}
        before = {k for k in table if k.isdigit()}
        self.task({"name": "addObject", "objectName": PORT_MAPPING})
        table = genieacs.parameter(self.doc([PORT_MAPPING]), PORT_MAPPING)
        added = {k for k in table if k.isdigit()} - before
        self.assertEqual(len(added), 1, table)
        n = added.pop()
        entry = "%s.%s." % (PORT_MAPPING, n)
        # GenieACS learnt the new instance's parameters; set two and read back.
        self.assertIsNotNone(genieacs.parameter(self.doc([entry[:-1]]), entry + "PortMappingEnabled"))
        self.task({"name": "setParameterValues",
                   "parameterValues": [[entry + "ExternalPort", 8443, "xsd:unsignedInt"],
                                       [entry + "PortMappingDescription", "genie rule", "xsd:string"]]})
        got = self.get_values(entry + "ExternalPort", entry + "PortMappingDescription")
        self.assertEqual(got, {entry + "ExternalPort": 8443, entry + "PortMappingDescription": "genie rule"})
        row = int(n)
        db = self.db(0x312000 + row, 0x312400 + row, 0x312800 + row)
        self.assertEqual((self.number(db[0x312000 + row]), self.number(db[0x312400 + row]),
                          self.text(db[0x312800 + row])), (1, 8443, "genie rule"))
        self.task({"name": "deleteObject", "objectName": entry[:-1]})
        self.task({"name": "refreshObject", "objectName": PORT_MAPPING})
        table = genieacs.parameter(self.doc([PORT_MAPPING]), PORT_MAPPING) or {}
        self.assertNotIn(n, table)
        row_mark = self.db(0x312000 + row)[0x312000 + row]
        self.assertTrue(row_mark is None or self.number(row_mark) == 0, row_mark)
        self.assertEqual(self.acs.faults(self.device_id), [])

    def cr_informs(self):
        """Informs with "6 CONNECTION REQUEST" that GenieACS has logged."""
        return self.acs.log("cwmp").count('informEvent="6 CONNECTION REQUEST"')

    def test_twenty_connection_requests_in_a_row(self):
        before = self.cr_informs()
        name = IGD + "DeviceInfo.UpTime"
        for i in range(20):
            with self.subTest(request=i + 1):
                self.task({"name": "getParameterValues", "parameterNames": [name]})
        self.assertEqual(self.cr_informs() - before, 20)
        self.assertEqual(self.acs.faults(self.device_id), [])


class GenieAcsOverIpv6(GenieAcsFixture):
    """GenieACS's CWMP interface on ::1 only: the sessions and GenieACS's
    connection requests go over IPv6."""
    cwmp_host = "::1"

    def test_registration_and_a_read_over_ipv6(self):
        self.assertTrue(self.acs.cwmp_url.startswith("http://[::1]:"), self.acs.cwmp_url)
        doc = self.doc()
        self.assertEqual(genieacs.value(doc, MS + "ConnectionRequestURL"), "http://[::1]:%d/0" % self.cr_port)
        values = self.get_values(MS + "PeriodicInformInterval", IGD + "DeviceInfo.SpecVersion")
        self.assertEqual(values[IGD + "DeviceInfo.SpecVersion"], "1.0")
        self.assertIn("6 CONNECTION REQUEST", self.wait_for_inform(2))


class GenieAcsRebootsTheAgent(GenieAcsFixture):
    """Reboot and factory reset: each ends with the device back, registered
    once, reporting the right events, and managed again."""

    def check_back(self):
        # Managed again: a task through a connection request.
        self.get_values(IGD + "DeviceInfo.UpTime")
        self.assertEqual(self.acs.log("cwmp").count("New device registered"), 1)
        self.assertEqual(self.acs.faults(self.device_id), [])

    def test_reboot(self):
        informs, boots = len(self.inform_events()), self.init.boots
        self.task({"name": "reboot"})
        self.init.wait_boots(boots + 1)
        events = self.wait_for_inform(informs + 2)  # the connection request's, then the boot's
        self.assertEqual(sorted(events), ["1 BOOT", "M Reboot"])
        self.assertNotIn("0 BOOTSTRAP", events)
        self.check_back()
        with open(self.conf + "agent.conf") as f:
            self.assertEqual(f.read().split("\n")[12], "0")

    def test_factory_reset(self):
        ssid = IGD + "LANDevice.1.WLANConfiguration.1.SSID"
        self.task({"name": "setParameterValues", "parameterValues": [[ssid, "before-reset", "xsd:string"]]})
        informs, boots = len(self.inform_events()), self.init.boots
        self.task({"name": "factoryReset"})
        self.init.wait_boots(boots + 1)
        events = self.wait_for_inform(informs + 2)
        self.assertEqual(sorted(events), ["0 BOOTSTRAP", "1 BOOT"])
        self.check_back()
        self.assertNotEqual(self.get_values(ssid)[ssid], "before-reset")
        with open(self.conf + "fr.conf", "rb") as f:
            self.assertEqual(f.read(1), b"0")


class GenieAcsDownloadsToTheAgent(GenieAcsFixture):
    """A firmware image put on GenieACS's file server is downloaded,
    flashed and reported; GenieACS then holds no task and no fault."""

    @classmethod
    def setUpClass(cls):
        cls.with_fs = True
        super().setUpClass()

    def test_firmware_download(self):
        payload = os.urandom(5000)
        head = b"QRIM" + struct.pack(">BBHI", 1, 1, 0, len(payload))
        firmware = head + struct.pack(">I", zlib.crc32(head + payload) & 0xFFFFFFFF) + payload
        status, body = self.acs.nbi("PUT", "/files/fw-2.bin", firmware,
                                    headers={"fileType": "1 Firmware Upgrade Image", "oui": "", "productClass": "",
                                             "version": "2"})
        self.assertIn(status, (200, 201), body)
        informs, boots = len(self.inform_events()), self.init.boots
        self.task({"name": "download", "file": "fw-2.bin"})
        self.init.wait_boots(boots + 1)
        # The stored result goes out with the boot.
        self.assertEqual(sorted(self.wait_for_inform(informs + 2)), ["1 BOOT", "7 TRANSFER COMPLETE"])
        with open(os.path.join(self.root, "var/board/flash.bin"), "rb") as f:
            self.assertEqual(f.read(), firmware)
        done = False
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            self.acs.task(self.device_id, {"name": "getParameterValues",
                                           "parameterNames": [IGD + "DeviceInfo.UpTime"]})
            status, tasks = self.acs.nbi("GET", "/tasks?query=" + urllib.parse.quote(
                json.dumps({"device": self.device_id})))
            # GenieACS fills the Last* values from the TransferComplete.
            done = genieacs.value(self.doc(["Downloads"]), "Downloads.1.LastFileName") == "fw-2.bin"
            if status == 200 and tasks == [] and done:
                break
            time.sleep(1)
        self.assertEqual(tasks, [])
        self.assertTrue(done, self.acs.log("cwmp")[-3000:])
        self.assertEqual(self.acs.faults(self.device_id), [])


class GenieAcsOverHttps(GenieAcsFixture):
    """GenieACS's CWMP port over https with a certificate of the test's
    CA: registration with Digest, a read and a set, a reboot."""

    https = True
    test_read_and_set_values = GenieAcsManagesTheAgent.test_read_and_set_values
    check_back = GenieAcsRebootsTheAgent.check_back
    test_reboot = GenieAcsRebootsTheAgent.test_reboot

    def test_registration_over_tls_with_digest(self):
        info = self.doc()["_deviceId"]
        self.assertEqual(self.device_id, "%s-%s-%s" % (info["_OUI"], info["_ProductClass"], info["_SerialNumber"]))
        cwmp = self.acs.log("cwmp")
        self.assertEqual(cwmp.count("New device registered"), 1)
        self.assertIn('informEvent="0 BOOTSTRAP,1 BOOT"', cwmp.partition("New device registered")[0])
        log = self.agent_log()
        self.assertIn("TLS: TLSv1.2 with localhost:%d" % self.acs.ports["cwmp"], log)
        self.assertIn("NEED AUTH\n", log)
        self.assertNotIn("retry 1 in", log)
        self.assertEqual(self.acs.faults(self.device_id), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
