#!/usr/bin/python3
"""Self-test of the scripted test ACS, driven by a fake agent that writes its
requests byte for byte in the agent's layout ("Content-Length:" without a
blank, an empty "SOAPAction:", the text/plain closing POST)."""

import base64
import hashlib
import json
import os
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import acs  # noqa: E402

# Why the CWMP schema checks are skipped here (the shared schema is missing), or None.
_checker = acs.SchemaChecker(acs.default_shared_dir())
NO_SCHEMA = _checker.problem if _checker.absent else None

NS = {"s": "http://schemas.xmlsoap.org/soap/envelope/", "c": "urn:dslforum-org:cwmp-1-0"}
CNONCE = "0a4f113b0a4f113b0a4f113b0a4f113b"
ENV_OPEN = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:cwmp="urn:dslforum-org:cwmp-1-0">')


def agent_envelope(method_xml, header_id):
    """An envelope as the agent writes it: no indentation, array xsi:types."""
    head = ('<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand="1">%s</cwmp:ID></SOAP-ENV:Header>' % header_id
            if header_id is not None else "")
    return (ENV_OPEN + head + '<SOAP-ENV:Body SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            + method_xml + "</SOAP-ENV:Body></SOAP-ENV:Envelope>")


def param_list(params):
    structs = "".join('<ParameterValueStruct><Name>%s</Name><Value xsi:type="xsd:string">%s</Value>'
                      "</ParameterValueStruct>" % p for p in params)
    return ('<ParameterList xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="cwmp:ParameterValueStruct[%d]">%s'
            "</ParameterList>" % (len(params), structs))


def inform(events=("1 BOOT",), params=(("InternetGatewayDevice.DeviceInfo.SpecVersion", "1.0"),),
           device_id=True, header_id="inform"):
    ev = "".join("<EventStruct><EventCode>%s</EventCode><CommandKey></CommandKey></EventStruct>" % e
                 for e in events)
    dev = ("<DeviceId><Manufacturer>Maker</Manufacturer><OUI>00A0B1</OUI><ProductClass>Router</ProductClass>"
           "<SerialNumber>SN1</SerialNumber></DeviceId>") if device_id else ""
    method = ('<cwmp:Inform>%s<Event xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="cwmp:EventStruct[%d]">%s</Event>'
              "<MaxEnvelopes>1</MaxEnvelopes><CurrentTime>2024-05-01T10:00:00</CurrentTime>"
              "<RetryCount>0</RetryCount>%s</cwmp:Inform>" % (dev, len(events), ev, param_list(params)))
    return '<?xml version="1.0" encoding="UTF-8"?>' + agent_envelope(method, header_id)


def gpv_response(header_id, params):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            + agent_envelope("<cwmp:GetParameterValuesResponse>%s</cwmp:GetParameterValuesResponse>"
                             % param_list(params), header_id))


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class FakeAgent:
    """One connection of the agent to the ACS."""

    def __init__(self, url):
        m = re.match(r"http://([^:/]+):(\d+)(/.*)?$", url)
        self.host, self.port, self.path = m.group(1), int(m.group(2)), m.group(3) or "/"
        self.sock = socket.create_connection((self.host, self.port), timeout=10)
        self.buf = b""
        self.cookies = {}    # name -> value from Set-Cookie, the latest wins
        self.cookie_header = None   # a Cookie value to send instead of the echo ("" none)
        self.auth = None     # Authorization header value
        self.chunks = []     # sizes of the recv calls of the last response

    def post(self, body="", closing=False):
        body = body.encode()
        if closing:
            head = ("POST %s HTTP/1.1\r\nHost:%s\r\nUser-Agent:TR069_AGENT/1.0\r\nContent-Length:0\r\n"
                    "Connection:keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" % (self.path, self.host))
            self.sock.sendall(head.encode())
            return
        head = ("POST %s HTTP/1.1\r\nHost:%s\r\nUser-Agent:TR069_AGENT/1.0\r\nContent-Length:%d\r\n"
                "Connection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\nSOAPAction:"
                % (self.path, self.host, len(body)))
        cookie = ";".join("%s=%s" % c for c in self.cookies.items())
        if self.cookie_header is not None:
            cookie = self.cookie_header
        if cookie:
            head += '\r\nCookie2: $Version="1"\r\nCookie: ' + cookie
        if self.auth:
            head += "\r\nAuthorization: " + self.auth
        self.sock.sendall(head.encode() + b"\r\n\r\n" + body)

    def response(self):
        """(status line, {header: value}, body) of the next response."""
        self.chunks = []
        while b"\r\n\r\n" not in self.buf:
            self._recv()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers.setdefault(k.strip().lower(), []).append(v.strip())
        n = int(headers.get("content-length", ["0"])[0])
        while len(self.buf) < n:
            self._recv()
        body, self.buf = self.buf[:n], self.buf[n:]
        for c in headers.get("set-cookie", []):
            name, _, value = c.split(";")[0].partition("=")
            self.cookies[name.strip()] = value.strip()
        return lines[0], {k: v[0] for k, v in headers.items()}, body.decode()

    def _recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the ACS closed the connection")
        self.chunks.append(len(data))
        self.buf += data

    def exchange(self, body="", closing=False):
        self.post(body, closing)
        return self.response()

    def at_eof(self):
        """True when the ACS has closed the connection (waits at most 10 s)."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionError:
            return True

    def close(self):
        self.sock.close()

    def answer_digest(self, challenge, user, password, nc):
        """The Authorization value the agent builds from a challenge: only
        quoted values are read, the algorithm is always MD5."""
        params = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
        uri = self.path
        ha1 = md5("%s:%s:%s" % (user, params["realm"], password))
        ha2 = md5("POST:%s" % uri)
        resp = md5("%s:%s:%08x:%s:%s:%s" % (ha1, params["nonce"], nc, CNONCE, params["qop"], ha2))
        self.auth = ('Digest username="%s", realm="%s", qop="%s", algorithm="MD5", uri="%s", nonce="%s", '
                     'nc=%08x, cnonce="%s", response="%s", opaque="%s"'
                     % (user, params["realm"], params["qop"], uri, params["nonce"], nc, CNONCE, resp,
                        params.get("opaque", "")))


def soap(body):
    """(method element, cwmp:ID, root) of a single-envelope body."""
    root = ET.fromstring(body)
    method = root.find("s:Body", NS)[0]
    return method, root.findtext("s:Header/c:ID", None, NS), root


class AcsCase(unittest.TestCase):
    def start(self, script):
        server = acs.Acs(script).start()
        self.addCleanup(server.stop)
        return server

    def agent(self, server, url=None):
        a = FakeAgent(url or server.url)
        self.addCleanup(a.close)
        return a

    def boot(self, a):
        """Inform, InformResponse, empty POST, 204, closing POST."""
        status, headers, body = a.exchange(inform(("1 BOOT", "0 BOOTSTRAP")))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        method, hid, _ = soap(body)
        self.assertEqual((method.tag, hid), ("{%s}InformResponse" % NS["c"], "inform"))
        self.assertEqual(a.exchange("")[0], "HTTP/1.1 204 No Content")
        a.post(closing=True)


class Sessions(AcsCase):
    def test_boot_session_and_readable_log(self):
        server = self.start({"timeout": 5, "linger": 5, "sessions": [[
            {"expect": "Inform", "events": ["0 BOOTSTRAP", "1 BOOT"], "id": "inform",
             "params": {"InternetGatewayDevice.DeviceInfo.SpecVersion": "1.0"},
             "fields": {"DeviceId/OUI": "00A0B1", "RetryCount": 0}},
            {"respond": "InformResponse", "max_envelopes": 1},
            {"expect": "empty", "headers": {"Content-Type": "text/xml; charset=utf-8"}},
            {"respond": 204},
            {"expect": "closing", "optional": True}]]})
        a = self.agent(server)
        status, headers, body = a.exchange(inform(("1 BOOT", "0 BOOTSTRAP")))
        # what the agent's response parser needs: a reason phrase, text/xml, a length
        self.assertEqual(len(status.split(" ", 2)), 3)
        self.assertIn("text/xml", headers["content-type"])
        self.assertEqual(int(headers["content-length"]), len(body.encode()))
        method, hid, _ = soap(body)
        self.assertEqual(method.findtext("MaxEnvelopes"), "1")
        self.assertEqual(hid, "inform")
        status, headers, body = a.exchange("")
        self.assertEqual((status, body), ("HTTP/1.1 204 No Content", ""))
        self.assertNotIn("content-length", headers)
        self.assertEqual(a.exchange(closing=True)[0], "HTTP/1.1 204 No Content")
        a.close()
        self.assertTrue(server.wait_done(10))
        self.assertEqual(server.failures, [])
        data = server.transcript()
        self.assertTrue(data["ok"])
        rec = data["sessions"][0]["exchanges"][0]["request"]
        self.assertLessEqual(server.started, rec["arrived"])
        self.assertLessEqual(rec["arrived"], time.monotonic())
        self.assertEqual(rec["time"], round(rec["arrived"] - server.started, 3))
        with self.subTest("schema"):
            if NO_SCHEMA:
                self.skipTest(NO_SCHEMA)
            self.assertEqual(rec["schema"]["accepted"], True)   # the array xsi:type is tolerated ...
            self.assertEqual(rec["schema"]["valid"], False)     # ... but still shown
        self.assertIn("Content-Length:", rec["headers"][2][0] + ":")
        log = acs.format_session(data["sessions"][0])
        for line in ("ACS <- Inform (1 BOOT, 0 BOOTSTRAP)", "ACS -> InformResponse", "ACS <- empty POST",
                     "ACS -> 204", "ACS <- closing empty POST"):
            self.assertIn(line, log)

    def test_failed_expectations_are_reported(self):
        # (expect step, body the agent sends, text the failure must hold)
        cases = [
            ({"expect": "Inform", "events": ["1 BOOT"]}, inform(("2 PERIODIC",)), "events"),
            ({"expect": "Inform", "events_include": ["0 BOOTSTRAP"]}, inform(), "0 BOOTSTRAP missing"),
            ({"expect": "Inform", "params": {"InternetGatewayDevice.DeviceInfo.SpecVersion": "2.0"}},
             inform(), "SpecVersion = '1.0', expected '2.0'"),
            ({"expect": "Inform", "params": {"InternetGatewayDevice.ManagementServer.URL": None}},
             inform(), "ManagementServer.URL missing"),
            ({"expect": "Inform", "id": "inform"}, inform(header_id="other"), "cwmp:ID 'other'"),
            ({"expect": "empty"}, inform(), "expected an empty POST, got Inform"),
            ({"expect": "Inform"}, "", "expected Inform, got empty POST"),
            ({"expect": "closing"}, "", "expected the closing empty POST"),
            ({"expect": "Inform", "headers": {"SOAPAction": None}}, inform(), "header SOAPAction present"),
            ({"expect": "Inform"}, inform(device_id=False), "schema: Element 'Event': This element is not expected"),
            ({"expect": "Inform", "param_order": ["B.", "A."]}, inform(params=(("A.", "1"), ("B.", "2"))),
             "parameter order ['A.', 'B.']"),
        ]
        for step, body, text in cases:
            with self.subTest(step=step):
                if text.startswith("schema:") and NO_SCHEMA:
                    self.skipTest(NO_SCHEMA)
                server = self.start({"timeout": 5, "linger": 1, "sessions": [[step]]})
                a = self.agent(server)
                a.exchange(body)
                a.close()
                self.assertTrue(server.wait_done(10))
                self.assertFalse(server.ok)
                self.assertTrue(any(text in f for f in server.failures), server.failures)

    def test_request_layout_problems(self):
        body = inform().encode()
        good = b"POST /acs HTTP/1.1\r\nHost:127.0.0.1\r\nContent-Length:%d\r\nContent-Type:text/xml\r\n\r\n" % len(body)
        cases = [(good.replace(b"text/xml", b"application/soap+xml"), "Content-Type 'application/soap+xml'"),
                 (good.replace(b"POST", b"PUT"), "method PUT, expected POST"),
                 (good.replace(b"HTTP/1.1", b"HTTP/1.0"), "version 'HTTP/1.0'"),
                 (good.replace(b"Host:127.0.0.1\r\n", b""), "no Host header"),
                 (good.replace(b"/acs", b"/other"), "request path /other, expected /acs")]
        for head, text in cases:
            with self.subTest(text=text):
                server = self.start({"path": "/acs", "timeout": 5, "linger": 1, "sessions": [[{"expect": "Inform"}]]})
                a = self.agent(server)
                a.sock.sendall(head + body)
                a.response()
                a.close()
                self.assertTrue(server.wait_done(10))
                self.assertEqual(len(server.failures), 1, server.failures)
                self.assertIn(text, server.failures[0])
        # a body shorter than its Content-Length, then the agent gives up
        server = self.start({"timeout": 5, "sessions": [[{"expect": "Inform"}]]})
        a = self.agent(server)
        a.sock.sendall(good.replace(b"%d" % len(body), b"%d" % (len(body) + 10)) + body)
        a.sock.shutdown(socket.SHUT_WR)
        self.assertTrue(server.wait_done(10))
        self.assertIn("closed after %d of %d body bytes" % (len(body), len(body) + 10), server.failures[0])

    def test_get_parameter_values_round_trip_and_id_echo(self):
        name = "InternetGatewayDevice.DeviceInfo.SoftwareVersion"
        server = self.start({"timeout": 5, "sessions": [[
            {"expect": "Inform"}, {"respond": "InformResponse"},
            {"expect": "empty"},
            {"send": "GetParameterValues", "args": {"ParameterNames": [name, "InternetGatewayDevice.LANDevice."]}},
            {"expect": "GetParameterValuesResponse", "params": {name: "3.1"}, "param_count": 1},
            {"send": "GetParameterValues", "args": {"ParameterNames": [name]}, "id": "second"},
            {"expect": "GetParameterValuesResponse"},
            {"respond": 204}]]})
        a = self.agent(server)
        a.exchange(inform())
        _, _, body = a.exchange("")
        method, hid, _ = soap(body)
        self.assertEqual(method.tag, "{%s}GetParameterValues" % NS["c"])
        names = method.find("ParameterNames")
        self.assertEqual(names.get("{http://schemas.xmlsoap.org/soap/encoding/}arrayType"), "xsd:string[2]")
        self.assertEqual([s.text for s in names], [name, "InternetGatewayDevice.LANDevice."])
        _, _, body = a.exchange(gpv_response(hid, [(name, "3.1")]))
        self.assertEqual(soap(body)[1], "second")
        a.exchange(gpv_response("not-second", [(name, "3.1")]))   # a wrong echo
        a.close()
        self.assertTrue(server.wait_done(10))
        self.assertEqual(server.failures, ["session 1: cwmp:ID 'not-second', expected 'second'"])

    def test_cookies_must_be_echoed_as_set_except_by_the_closing_post(self):
        # (Set-Cookie lines, Cookie value the agent sends or None for the
        # right echo, failures)
        cases = [
            ("session=5f3a9c", None, []),                     # no attribute at all
            (["a=1; Path=/", "b=2; path=/acs; HttpOnly; Max-Age=60"], None, []),
            ('sid="q1"; SECURE; Path=/', None, []),           # quotes belong to the value
            ("sid=abc; Expires=Wed, 21 Oct 2037 07:28:00 GMT; path=/", None, []),
            (["sid=1", "sid=2"], "sid=2", []),                # the latest value of a name
            ("sid=abc; Path=/", "", ["cookie sid=abc not echoed (Cookie: None)"]),
            ('sid="q1"', "sid=q1", ['cookie sid="q1" not echoed (Cookie: sid=q1)']),
            ("sid=abc; Path=/", "sid=abc;Path=/",
             ["Cookie: sid=abc;Path=/ carries Path=/, which no Set-Cookie set"]),
            ("sid=abc; HttpOnly", "sid=abc; HttpOnly", ["carries HttpOnly, which no Set-Cookie set"]),
            (["sid=1", "sid=2"], "sid=1;sid=2", ["carries sid more than once"]),
        ]
        for set_cookie, sent, failures in cases:
            with self.subTest(set_cookie=set_cookie, sent=sent):
                server = self.start({"timeout": 5, "sessions": [[
                    {"expect": "Inform"}, {"respond": "InformResponse", "set_cookie": set_cookie},
                    {"expect": "empty"}, {"respond": 204}, {"expect": "closing"}]]})
                a = self.agent(server)
                a.post(inform())
                a.response()
                a.cookie_header = sent
                a.exchange("")
                a.exchange(closing=True)
                a.close()
                self.assertTrue(server.wait_done(10))
                got = [f for f in server.failures]
                self.assertEqual(len(got), len(failures), got)
                for text in failures:
                    self.assertTrue(any(text in f for f in got), got)
                lines = [v for k, v in server.transcript()["sessions"][0]["exchanges"][0]["response"]["headers"]
                         if k == "Set-Cookie"]
                self.assertEqual(lines, acs._as_list(set_cookie))

    def test_redirect_then_session_at_the_new_place(self):
        server = self.start({"timeout": 5, "sessions": [
            [{"expect": "Inform"}, {"redirect": 307, "to": "http://127.0.0.1:{port}/moved"}],
            [{"expect": "Inform", "path": "/moved"}, {"respond": "InformResponse"},
             {"expect": "empty"}, {"respond": 204}]]})
        a = self.agent(server)
        status, headers, _ = a.exchange(inform())
        self.assertEqual(status, "HTTP/1.1 307 Temporary Redirect")
        self.assertEqual(headers["location"], "http://127.0.0.1:%d/moved" % server.port)
        a.close()
        b = self.agent(server, headers["location"])
        self.boot(b)
        b.close()
        self.assertTrue(server.wait_done(10))
        self.assertEqual(server.failures, [])

    def test_split_answer_arrives_whole(self):
        server = self.start({"timeout": 5, "sessions": [[
            {"expect": "Inform"}, {"split": 3, "split_pause": 0.2}, {"respond": "InformResponse"},
            {"expect": "empty"}, {"respond": 204}]]})
        a = self.agent(server)
        status, _, body = a.exchange(inform())
        self.assertEqual(soap(body)[0].findtext("MaxEnvelopes"), "1")
        a.exchange("")
        a.close()
        self.assertTrue(server.wait_done(10))
        response = server.transcript()["sessions"][0]["exchanges"][0]["response"]
        pieces = response["pieces"]
        # the whole header block and a third of the body come first, then the other thirds
        shares = [pieces[0] - (sum(pieces) - len(response["body"].encode()))] + pieces[1:]
        self.assertEqual(len(shares), 3)
        self.assertLessEqual(max(shares) - min(shares), 1, shares)
        self.assertIn("in 3 pieces", acs.format_session(server.transcript()["sessions"][0]))

    def test_close_after_answer_and_close_without_answer(self):
        server = self.start({"timeout": 5, "sessions": [
            [{"expect": "Inform"}, {"respond": "InformResponse", "close": True}],
            [{"expect": "empty"}, {"close": True}]]})
        a = self.agent(server)
        _, headers, _ = a.exchange(inform())
        self.assertEqual(headers["connection"], "close")
        self.assertTrue(a.at_eof())
        b = self.agent(server)
        b.post("")
        self.assertTrue(b.at_eof())
        self.assertTrue(server.wait_done(10))
        self.assertEqual(server.failures, [])
        self.assertIn("ACS -> (no answer)", acs.format_session(server.transcript()["sessions"][1]))

    def test_raw_answer_goes_out_verbatim(self):
        raw = "HTTP/1.1 200\r\nContent-Type: application/soap+xml\r\nContent-Length: 2\r\n\r\nab"
        server = self.start({"timeout": 5, "sessions": [[{"expect": "Inform"}, {"raw_http": raw}]]})
        a = self.agent(server)
        a.post(inform())
        a.sock.shutdown(socket.SHUT_WR)
        received = b""
        while not received.endswith(b"ab"):
            data = a.sock.recv(4096)
            if not data:
                break
            received += data
        self.assertEqual(received.decode(), raw)
        self.assertTrue(server.wait_done(10))

    def test_fault_hold_requests_and_several_envelopes(self):
        server = self.start({"timeout": 5, "sessions": [[
            {"expect": "Inform"}, {"fault": 8005},
            {"expect": "Inform"}, {"respond": "InformResponse", "hold_requests": True},
            {"expect": "empty"}, {"send": ["GetRPCMethods", {"method": "Reboot", "args": {"CommandKey": "rk"}}]},
            {"expect": "any"}, {"respond": 204}]]})
        a = self.agent(server)
        _, _, body = a.exchange(inform())
        method, hid, _ = soap(body)
        self.assertEqual((hid, method.findtext("detail/c:Fault/FaultCode", None, NS)), ("inform", "8005"))
        _, _, body = a.exchange(inform())
        self.assertEqual(soap(body)[2].findtext("s:Header/c:HoldRequests", None, NS), "1")
        _, _, body = a.exchange("")
        s = acs.summarize(body.encode())
        self.assertEqual(s["methods"], ["GetRPCMethods", "Reboot"])
        a.exchange("")
        a.close()
        self.assertTrue(server.wait_done(10))
        self.assertEqual(server.failures, [])

    def test_unscripted_sessions_and_unfinished_script(self):
        server = self.start({"timeout": 5, "sessions": [[{"expect": "Inform"}], [{"expect": "Inform"}]]})
        a = self.agent(server)
        a.exchange(inform())
        a.close()
        self.assertFalse(server.wait_done(1))
        self.assertIn("script sessions 2 to 2 never started", server.transcript()["failures"])


class Authentication(AcsCase):
    DIGEST = {"auth": "digest", "user": "cpe", "password": "secret", "realm": "acs-realm"}
    REST = [{"expect": "Inform"}, {"respond": "InformResponse"}, {"expect": "empty"}, {"respond": 204},
            {"expect": "closing"}]

    def challenged(self, a):
        """Sends the Inform without credentials; returns the 401's headers."""
        status, headers, _ = a.exchange(inform())
        self.assertEqual(status, "HTTP/1.1 401 Unauthorized")
        return headers

    def test_digest_401_keeps_the_connection_open_for_the_answer(self):
        server = self.start({"timeout": 5, "sessions": [[{"expect": "Inform"}, self.DIGEST] + self.REST,
                                                        [{"expect": "Inform"}, {"respond": "InformResponse"}]]})
        a = self.agent(server)
        headers = self.challenged(a)
        self.assertNotIn("connection", headers)
        challenge = headers["www-authenticate"]
        self.assertRegex(challenge, r'^Digest realm="acs-realm", qop="auth", nonce="[0-9a-f]{32}", '
                                    r'opaque="[0-9a-f]+", algorithm=MD5$')
        a.answer_digest(challenge, "cpe", "secret", 1)
        self.assertEqual(a.exchange(inform())[0], "HTTP/1.1 200 OK")
        a.answer_digest(challenge, "cpe", "secret", 2)
        self.assertEqual(a.exchange("")[0], "HTTP/1.1 204 No Content")
        a.exchange(closing=True)   # carries no Authorization, as the agent's does
        a.close()
        # The nonce stays good on a new connection, nc starting again.
        b = self.agent(server)
        b.answer_digest(challenge, "cpe", "secret", 1)
        self.assertEqual(b.exchange(inform())[0], "HTTP/1.1 200 OK")
        b.close()
        self.assertTrue(server.wait_done(10))
        self.assertEqual(server.failures, [])
        self.assertIn("ACS -> 401 Digest challenge\n  ACS <- Inform (1 BOOT)\n  ACS -> InformResponse",
                      acs.format_session(server.transcript()["sessions"][0]))

    def test_401_with_close_and_the_retry_in_the_next_session(self):
        server = self.start({"timeout": 5, "sessions": [[{"expect": "Inform"}, dict(self.DIGEST, close=True)],
                                                        self.REST]})
        a = self.agent(server)
        headers = self.challenged(a)
        self.assertEqual(headers["connection"], "close")
        self.assertTrue(a.at_eof())
        b = self.agent(server)
        b.answer_digest(headers["www-authenticate"], "cpe", "secret", 1)
        self.assertEqual(b.exchange(inform())[0], "HTTP/1.1 200 OK")
        b.answer_digest(headers["www-authenticate"], "cpe", "secret", 2)
        b.exchange("")
        b.exchange(closing=True)
        b.close()
        self.assertTrue(server.wait_done(10))
        self.assertEqual(server.failures, [])

    def test_retry_on_the_wrong_connection_is_a_failure(self):
        # (script, the agent answers on the same connection, failure text)
        cases = [([[{"expect": "Inform"}, self.DIGEST, {"expect": "Inform"}]], False,
                  "the 401 kept the connection open, and the agent did not answer the challenge on it"),
                 ([[{"expect": "Inform"}, self.DIGEST]], True,
                  "Inform (1 BOOT) after the end of the session's script (it answers the 401")]
        for script, same, text in cases:
            with self.subTest(text=text):
                server = self.start({"timeout": 5, "linger": 2, "sessions": script})
                a = self.agent(server)
                headers = self.challenged(a)
                if same:
                    a.answer_digest(headers["www-authenticate"], "cpe", "secret", 1)
                    a.exchange(inform())
                a.close()
                self.assertTrue(server.wait_done(10))
                self.assertEqual(len(server.failures), 1, server.failures)
                self.assertIn(text, server.failures[0])

    def test_bad_digest_answers_are_refused_and_close(self):
        # (password, nc of the first and second request, nonce used, failure text)
        cases = [("wrong", 1, 2, None, "wrong response digest"),
                 ("secret", 1, 1, None, "nc 00000001 did not rise"),
                 ("secret", 1, 2, "0" * 32, "is not the current one")]
        for password, nc1, nc2, nonce, text in cases:
            with self.subTest(text=text):
                server = self.start({"timeout": 5, "sessions": [[{"expect": "Inform"}, self.DIGEST] + self.REST]})
                a = self.agent(server)
                challenge = self.challenged(a)["www-authenticate"]
                if nonce:
                    challenge = re.sub(r'nonce="\w+"', 'nonce="%s"' % nonce, challenge)
                a.answer_digest(challenge, "cpe", password, nc1)
                status, headers, _ = a.exchange(inform())
                if status == "HTTP/1.1 200 OK":
                    a.answer_digest(challenge, "cpe", password, nc2)
                    status, headers, _ = a.exchange("")
                self.assertEqual((status, headers.get("connection")), ("HTTP/1.1 401 Unauthorized", "close"))
                self.assertNotIn(re.search(r'nonce="(\w+)"', challenge).group(1), headers["www-authenticate"])
                self.assertTrue(a.at_eof())
                self.assertTrue(server.wait_done(10))
                self.assertTrue(any(text in f for f in server.failures), server.failures)

    def test_nonce_per_connection(self):
        # The nonce of connection 1 is refused on connection 2, expectedly in
        # session 2 (a new challenge on the open connection, then answered),
        # as a failure in session 3.
        server = self.start({"timeout": 5, "sessions": [
            [{"expect": "Inform"}, dict(self.DIGEST, nonce_per_connection=True, opaque=None),
             {"expect": "Inform"}, {"respond": "InformResponse"}],
            [{"expect": "Inform", "unauthorized": True}, {"expect": "Inform"}, {"respond": "InformResponse"}],
            [{"expect": "Inform"}, {"respond": "InformResponse"}]]})
        a = self.agent(server)
        first = self.challenged(a)["www-authenticate"]
        self.assertNotIn("opaque", first)
        a.answer_digest(first, "cpe", "secret", 1)
        self.assertEqual(a.exchange(inform())[0], "HTTP/1.1 200 OK")
        a.close()
        b = self.agent(server)
        b.answer_digest(first, "cpe", "secret", 1)
        status, headers, _ = b.exchange(inform())
        self.assertEqual((status, headers.get("connection")), ("HTTP/1.1 401 Unauthorized", None))
        second = headers["www-authenticate"]
        self.assertNotEqual(re.search(r'nonce="(\w+)"', first).group(1), re.search(r'nonce="(\w+)"', second).group(1))
        b.answer_digest(second, "cpe", "secret", 1)
        self.assertEqual(b.exchange(inform())[0], "HTTP/1.1 200 OK")
        b.close()
        self.assertEqual(server.failures, [])
        c = self.agent(server)
        c.answer_digest(second, "cpe", "secret", 2)
        status, headers, _ = c.exchange(inform())
        self.assertEqual((status, headers.get("connection")), ("HTTP/1.1 401 Unauthorized", "close"))
        c.close()
        self.assertTrue(server.wait_done(10))
        self.assertEqual(len(server.failures), 1, server.failures)
        self.assertIn("session 3: authentication failed: nonce '%s' was not given on this connection"
                      % re.search(r'nonce="(\w+)"', second).group(1), server.failures[0])

    def test_expected_refusal_keeps_the_connection_open(self):
        server = self.start({"timeout": 5, "sessions": [[
            {"expect": "Inform"}, dict(self.DIGEST, qop="auth,auth-int"),
            {"expect": "Inform", "unauthorized": True}] + self.REST]})
        a = self.agent(server)
        challenge = self.challenged(a)["www-authenticate"]
        self.assertIn('qop="auth,auth-int"', challenge)
        challenge = challenge.replace('qop="auth,auth-int"', 'qop="auth"')
        a.answer_digest(challenge, "cpe", "not-the-password", 1)
        status, headers, _ = a.exchange(inform())
        self.assertEqual((status, headers.get("connection")), ("HTTP/1.1 401 Unauthorized", None))
        challenge = headers["www-authenticate"].replace('qop="auth,auth-int"', 'qop="auth"')
        a.answer_digest(challenge, "cpe", "secret", 1)
        self.assertEqual(a.exchange(inform())[0], "HTTP/1.1 200 OK")
        a.answer_digest(challenge, "cpe", "secret", 2)
        a.exchange("")
        a.exchange(closing=True)
        a.close()
        self.assertTrue(server.wait_done(10))
        self.assertEqual(server.failures, [])

    def test_basic(self):
        server = self.start({"timeout": 5, "sessions": [
            [{"expect": "Inform"}, {"auth": "basic", "user": "cpe", "password": "pw", "realm": "r"},
             {"expect": "Inform"}, {"respond": "InformResponse"}],
            [{"expect": "Inform", "unauthorized": True}]]})
        for password, status in (("pw", "HTTP/1.1 200 OK"), ("bad", "HTTP/1.1 401 Unauthorized")):
            b = self.agent(server)
            if password == "pw":
                self.assertEqual(self.challenged(b)["www-authenticate"], 'Basic realm="r"')
            b.auth = "Basic " + base64.b64encode(("cpe:" + password).encode()).decode()
            self.assertEqual(b.exchange(inform())[0], status)
            b.close()
        self.assertTrue(server.wait_done(10))
        self.assertEqual(server.failures, [])

    def test_rfc2617_example(self):
        # RFC 2617 section 3.5: the response for "Circle Of Life"
        self.assertEqual(acs.digest_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                             "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                             "00000001", "0a4f113b", "auth"),
                         "6629fae49393a05397450978507c4ef1")
        auth = acs.Authenticator({"auth": "digest", "user": "Mufasa", "password": "Circle Of Life",
                                  "realm": "testrealm@host.com", "opaque": "5ccc069c403ebaf9f0171e9517f40e41"})
        auth.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093"
        header = ('Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", '
                  'uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", '
                  'response="6629fae49393a05397450978507c4ef1", opaque="5ccc069c403ebaf9f0171e9517f40e41"')
        self.assertIsNone(auth.verify(header, "GET", "/dir/index.html", {}))
        self.assertIn("uri", auth.verify(header, "GET", "/other", {}))


class Messages(unittest.TestCase):
    def setUp(self):
        self.checker = acs.SchemaChecker(acs.default_shared_dir())

    @unittest.skipIf(NO_SCHEMA, NO_SCHEMA)
    def test_acs_messages_are_valid_cwmp(self):
        rpcs = [("GetRPCMethods", {}),
                ("GetParameterValues", {"ParameterNames": ["InternetGatewayDevice.DeviceInfo."]}),
                ("SetParameterValues", {"ParameterList": {"A.B": "x", "A.C": ["1", "boolean"], "A.D": 7},
                                        "ParameterKey": "k1"}),
                ("GetParameterNames", {"ParameterPath": "InternetGatewayDevice.", "NextLevel": True}),
                ("GetParameterAttributes", {"ParameterNames": ["A.B"]}),
                ("SetParameterAttributes", {"ParameterList": [{"Name": "A.B", "Notification": 2},
                                                              {"Name": "A.", "AccessList": ["Subscriber"]}]}),
                ("AddObject", {"ObjectName": "A.PortMapping.", "ParameterKey": ""}),
                ("DeleteObject", {"ObjectName": "A.PortMapping.1."}),
                ("Reboot", {"CommandKey": "r"}), ("FactoryReset", {}),
                ("Download", {"URL": "http://127.0.0.1/fw.bin", "FileSize": 99}),
                ("Upload", {"URL": "http://127.0.0.1/up/", "FileType": "2 Vendor Log File"}),
                ("ScheduleInform", {"DelaySeconds": 30, "CommandKey": "abc"})]
        bodies = [(m, acs.rpc_method_xml(m, a)) for m, a in rpcs]
        bodies += [(m, acs.response_method_xml(m, 2)) for m in
                   ("InformResponse", "TransferCompleteResponse", "GetRPCMethodsResponse")]
        bodies += [("fault %d" % c, acs.fault_xml(c)) for c in sorted(acs.ACS_FAULTS)]
        for name, method_xml in bodies:
            with self.subTest(name=name):
                for compact in (False, True):
                    body = acs.document([acs.envelope(method_xml, "id-1", hold_requests=True)], compact)
                    result = self.checker.check(body.encode())
                    self.assertTrue(result["valid"], result)

    @unittest.skipIf(NO_SCHEMA, NO_SCHEMA)
    def test_schema_results(self):
        bad = inform(device_id=False)
        two = inform()[:-len("</SOAP-ENV:Envelope>")] + "</SOAP-ENV:Envelope>" + agent_envelope(
            "<cwmp:Bogus/>", "x")
        cases = [(inform(), True, False, []),
                 (bad, False, False, ["Element 'Event': This element is not expected. Expected is ( DeviceId )."]),
                 (two, False, False, ["envelope 2: Element '{urn:dslforum-org:cwmp-1-0}Bogus': "
                                      "No matching global element declaration available"]),
                 ("<a><b></a>", False, False, ["not well-formed"])]
        for body, accepted, valid, errors in cases:
            with self.subTest(body=body[:60]):
                r = self.checker.check(body.encode())
                self.assertEqual((r["accepted"], r["valid"]), (accepted, valid))
                self.assertEqual(len(r["errors"]), len(errors), r["errors"])
                for got, want in zip(r["errors"], errors):
                    self.assertTrue(got.startswith(want), got)

    def test_script_errors(self):
        cases = [([{"expect": "Inform", "evnts": []}], "unknown keys ['evnts']"),
                 ([{"send": "GetParameterValues", "args": {"Names": []}}], "has no arguments ['Names']"),
                 ([{"expect": "Inform", "respond": 204}], "both expect and respond"),
                 ([{"respond": 204, "splt": 2}], "unknown keys ['splt']"),
                 ([{"auth": "ntlm"}], "auth must be basic or digest"),
                 ([{"respond": "InformRespons"}], "not 'InformRespons'"),
                 ({"sessions": [], "timout": 3}, "unknown script options"),
                 ("[{", "not JSON")]
        for script, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(acs.ScriptError) as cm:
                    acs.load_script(script)
                self.assertIn(text, str(cm.exception))


class CommandLine(unittest.TestCase):
    def run_acs(self, script, agent):
        with tempfile.TemporaryDirectory() as tmp:
            path, out = os.path.join(tmp, "script.json"), os.path.join(tmp, "t.json")
            with open(path, "w") as f:
                json.dump(script, f)
            p = subprocess.Popen([sys.executable, os.path.join(HERE, "acs.py"), "--port", "0", "--script", path,
                                  "--transcript", out, "--once", "--timeout", "20"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                sel = selectors.DefaultSelector()
                sel.register(p.stdout, selectors.EVENT_READ)
                self.assertTrue(sel.select(10), "no ready line")
                line = p.stdout.readline()
                self.assertTrue(line.startswith("ACS listening on http://127.0.0.1:"), line)
                agent(FakeAgent(line.split()[-1]))
                stdout, stderr = p.communicate(timeout=30)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait(5)
            with open(out) as f:
                return p.returncode, stdout, json.load(f)

    def test_passing_and_failing_runs(self):
        script = [{"expect": "Inform", "events": ["1 BOOT", "0 BOOTSTRAP"]}, {"respond": "InformResponse"},
                  {"expect": "empty"}, {"respond": 204}, {"expect": "closing"}]

        def good(a):
            AcsCase.boot(self, a)
            a.close()

        def bad(a):
            a.exchange(inform(("2 PERIODIC",)))
            a.close()

        rc, stdout, data = self.run_acs(script, good)
        self.assertEqual((rc, data["ok"], len(data["sessions"])), (0, True, 1))
        self.assertIn("ACS <- Inform (1 BOOT, 0 BOOTSTRAP)", stdout)
        self.assertIn("ACS script passed", stdout)
        rc, stdout, data = self.run_acs(script, bad)
        self.assertEqual((rc, data["ok"]), (1, False))
        self.assertIn("FAIL: session 1: events", stdout)


if __name__ == "__main__":
    unittest.main()
