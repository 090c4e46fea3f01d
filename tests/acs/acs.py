#!/usr/bin/python3
"""Scripted test ACS: an HTTP/1.1 server on 127.0.0.1 (or ::1) that speaks CWMP 1.0.

The system tests and the demo point the agent's ACS URL at this server. It
plays a script, checks what the agent sends, records everything, and checks
every CWMP body against the CWMP 1.0 schema with xmllint.

Script
======
A script is a list of sessions; a session is a list of steps. Every TCP
connection that sends a request takes the next session of the script (the
agent opens one connection per session; a redirect, or a 401 that closes
the connection, ends the agent's session, so the retry is the next script
session; a 401 that keeps the connection open is answered on it, within the
same script session). A bare list of step objects is one session. The JSON
file may also be an object:

    {"path": "/acs", "timeout": 30, "linger": 5, "schema": "ok",
     "compact": false, "sessions": [[step, ...], [step, ...]]}

  path     request path every request must use (default: any)
  timeout  seconds to wait for each request of a session (default 30)
  linger   seconds to wait for the agent to close after the last step (5)
  schema   default schema rule of "expect" steps (below; default "ok")
  compact  send envelopes without indentation (default false)

Steps, in the order they happen on the connection:

  {"expect": WHAT, ...checks}   read the next request and check it. WHAT is
        a CWMP method name ("Inform", "GetParameterValuesResponse", "Fault",
        "TransferComplete"), "empty" (a POST without body), "closing" (the
        closing empty POST: no body, Content-Type text/plain) or "any".
        Checks (all optional):
          "id": cwmp:ID of the message. For a response or Fault it defaults
                to the ID of the last RPC the ACS sent in this session.
          "events": ["1 BOOT", ["M Download", "key"]]   exact, any order
          "events_include": [...]                       these among others
          "params": {"Name": "value" | null}   values of ParameterValueStruct,
                Writable of ParameterInfoStruct, Notification of
                ParameterAttributeStruct; null only requires the name
          "param_types": {"Name": "xsd:string"}
          "param_count": n
          "param_order": ["A", "B"]     these names appear in this order
          "fields": {"FaultStruct/FaultCode": "0", "Status": 1}  argument
                paths below the method element (below cwmp:Fault for Fault)
          "fault_code": 9005, "fault_string": "..."
          "methods": ["A", "B"]   methods of all envelopes of the message
          "headers": {"Content-Type": "text/xml; charset=utf-8", "X": null}
                exact header values; null requires the header to be absent
          "path": "/acs"
          "schema": "ok" (valid, ignoring the two conventions the CWMP
                schema rejects though every agent uses them: xsi:type
                "SOAP-ENC:Array" on arrays and xsi:type "xsd:base64"),
                "strict" (valid, nothing ignored), "invalid" (must fail),
                "any" (only recorded)
          "unauthorized": true   with authentication on, the request must
                fail the check; the ACS answers it with a new 401 challenge
                (see "auth" for whether the connection stays open)
          "optional": true   if the agent closes the connection instead,
                the rest of the session is skipped without a failure (the
                agent may close before its closing empty POST goes out)
          "timeout": s   wait this long for this request (an RPC with a
                DelaySeconds keeps the agent busy inside the session)

  Answers (each answers the request read by the last "expect"; an answer
  with no "expect" before it reads a request first and checks nothing;
  an "expect" with no answer gets the default answer: InformResponse to
  an Inform, TransferCompleteResponse to a TransferComplete,
  GetRPCMethodsResponse to GetRPCMethods, 204 to everything else):
  {"respond": "InformResponse", "max_envelopes": 1}
  {"respond": "TransferCompleteResponse"} / {"respond": "GetRPCMethodsResponse"}
  {"respond": 204}   any status code: 204, 200 (empty 200 with
        Content-Length 0), 400, 500 ...; "body" and "content_type" give a
        body, "reason" the reason phrase
  {"send": "GetParameterValues", "args": {"ParameterNames": ["A."]}}
        an RPC; "send" may also be a list of RPCs, each a method name or
        {"method": M, "args": {...}, "id": "..."}, sent as several envelopes
        in one message. Arguments use the CWMP element names (see RPC_ARGS
        below); missing ones take empty defaults.
  {"send_raw": "<?xml ...?>..."}   this body, as it is
  {"fault": 8005, "string": "Retry request"}   a SOAP fault
  {"redirect": 302, "to": "http://127.0.0.1:{port}/other"}   {port}, {host}
        and {url} stand for this server
  {"auth": "digest" | "basic", "user": U, "password": P, "realm": R,
        "qop": "auth" | "auth,auth-int" | null, "opaque": "..." | null,
        "algorithm": "MD5", "nonce_per_connection": false}
        answer 401 with a challenge; from then on (across sessions) every
        request but the closing empty POST must carry valid credentials,
        checked per RFC 2617 (Digest: MD5 or MD5-sess, qop auth, nc rising
        within a connection, cnonce, uri equal to the request path, the
        latest nonce, opaque).
        The 401 keeps the connection open, as real ACSs do: the agent must
        send the request again with its credentials on the same connection,
        so the next "expect" of the same script session reads it. With
        "close": true the 401 carries "Connection: close" and the ACS closes;
        the agent's retry is then the next script session.
        "nonce_per_connection": true ties each Digest nonce to the connection
        it was given on: an answer on another connection is refused with a
        new 401 (and a new nonce for that connection).
        A request that fails the check, unless its "expect" says
        "unauthorized", is a failure: it gets a new 401 with
        "Connection: close" and its session ends. With "unauthorized" it gets
        a new 401 that keeps the connection open (closes it when the auth
        step had "close": true), and the script goes on.
  {"raw_http": "HTTP/1.1 200 OK\\r\\n..."}   these bytes, as they are

  Options of an answer (or steps of their own, which then apply to the
  next answer):
    "set_cookie": "sid=1; Path=/" (or a list)   Set-Cookie headers, one per
        entry, sent as written (no attribute at all, as in "session=abc",
        attributes in any order and letter case, quoted values). Every later
        request of the session but the closing POST must echo each cookie as
        RFC 6265 says: name=value exactly as set (quotes kept, the latest
        value of a name), and nothing else: an attribute echoed as a cookie
        or a name given twice is a failure
    "set_cookie2": "..."   the same with Set-Cookie2
    "hold_requests": true, "no_more_requests": true   SOAP header fields
    "id": "..." | null   the cwmp:ID to send (default: the request's ID for
        responses and faults, "acs-N" for RPCs; null: no SOAP header)
    "headers": {"X-Name": "value"}   extra HTTP headers
    "delay": s   wait s seconds before answering
    "split": n   send in n pieces, the whole header block in the first
        (a list of byte offsets splits anywhere); "split_pause": s (0.5)
    "close": true   add "Connection: close" and close after the answer;
        "abrupt" closes without the header

  {"delay": s}   wait s seconds
  {"close": true}   close the connection now; a request read by the last
        "expect" stays unanswered

After the last step the ACS waits up to "linger" seconds for the agent to
close, answering an empty POST with 204 (any other request is a failure).
Connections beyond the script are served with the default answers and
recorded as unscripted sessions.

Every request is checked for a POST with Host and a Content-Length that
matches the body; a CWMP body must come as text/xml.

Library: Acs(script, shared_dir=None, port=0) with start(), url,
wait_done(timeout), stop(), ok, failures, sessions, transcript(),
write_transcript(path); format_session(session_dict) gives the readable log.
Each recorded request has "time" (seconds since start(), rounded to the
millisecond) and "arrived" (the time.monotonic() value, unrounded, taken when
the request had been read in full), which a caller in the same process can
compare with its own time.monotonic() readings.

Command line:
    acs.py --port N --script FILE --transcript OUT.json [--shared DIR]
           [--once] [--timeout S] [--url-file F] [-v]
--shared names the directory holding cwmp-schema/ (default: $ROUTER_SHARED_DIR,
else ../shared beside the repository root).
Prints "ACS listening on URL" when ready, serves until the script is done
(--once) or until the time-out, then prints the sessions and any failure
and exits 0 when every expectation held, 1 otherwise (2 for a bad script).
"""

import argparse
import base64
import email.utils
import hashlib
import http
import itertools
import json
import os
import re
import signal
import shutil
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
import xml.parsers.expat
from xml.sax.saxutils import escape

NS_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
NS_ENC = "http://schemas.xmlsoap.org/soap/encoding/"
NS_XSI = "http://www.w3.org/2001/XMLSchema-instance"
NS_XSD = "http://www.w3.org/2001/XMLSchema"
NS_CWMP = "urn:dslforum-org:cwmp-1-0"

# ACS fault codes of CWMP; 8003 blames the caller, the others the server.
ACS_FAULTS = {
    8000: "Method not supported",
    8001: "Request denied",
    8002: "Internal error",
    8003: "Invalid arguments",
    8004: "Resources exceeded",
    8005: "Retry request",
}

# Arguments of the RPCs the ACS sends, in schema order, with their defaults.
# The array arguments are written by build_array_arg.
RPC_ARGS = {
    "GetRPCMethods": [],
    "GetParameterValues": [("ParameterNames", [])],
    "SetParameterValues": [("ParameterList", []), ("ParameterKey", "")],
    "GetParameterNames": [("ParameterPath", ""), ("NextLevel", False)],
    "GetParameterAttributes": [("ParameterNames", [])],
    "SetParameterAttributes": [("ParameterList", [])],
    "AddObject": [("ObjectName", ""), ("ParameterKey", "")],
    "DeleteObject": [("ObjectName", ""), ("ParameterKey", "")],
    "Reboot": [("CommandKey", "")],
    "FactoryReset": [],
    "Download": [("CommandKey", ""), ("FileType", "1 Firmware Upgrade Image"), ("URL", ""),
                 ("Username", ""), ("Password", ""), ("FileSize", 0), ("TargetFileName", ""),
                 ("DelaySeconds", 0), ("SuccessURL", ""), ("FailureURL", "")],
    "Upload": [("CommandKey", ""), ("FileType", "1 Vendor Configuration File"), ("URL", ""),
               ("Username", ""), ("Password", ""), ("DelaySeconds", 0)],
    "ScheduleInform": [("DelaySeconds", 0), ("CommandKey", "")],
}

# Methods the ACS itself serves, listed in its GetRPCMethodsResponse, and
# the responses it can build.
ACS_METHODS = ["Inform", "GetRPCMethods", "TransferComplete"]
ACS_RESPONSES = ["InformResponse", "TransferCompleteResponse", "GetRPCMethodsResponse"]

# xmllint errors for two conventions that the CWMP 1.0 schema rejects but
# that CWMP agents and servers use throughout.
TOLERATED_SCHEMA_ERRORS = [
    re.compile(r"attribute '\{%s\}type': The type definition '\{%s\}Array', specified by "
               r"xsi:type, is blocked or not validly derived" % (re.escape(NS_XSI), re.escape(NS_ENC))),
    re.compile(r"The QName value '\{%s\}base64' of the xsi:type attribute does not resolve"
               % re.escape(NS_XSD)),
]


class ScriptError(Exception):
    """A script that cannot be played."""


# ---------------------------------------------------------------------------
# Building the ACS's messages

def _text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return escape(str(value))


def envelope(method_xml, header_id=None, hold_requests=False, no_more_requests=False):
    """One SOAP envelope around a method element, with the CWMP header fields."""
    head = []
    if header_id is not None:
        head.append('<cwmp:ID SOAP-ENV:mustUnderstand="1">%s</cwmp:ID>' % escape(header_id))
    if hold_requests:
        head.append('<cwmp:HoldRequests SOAP-ENV:mustUnderstand="1">1</cwmp:HoldRequests>')
    if no_more_requests:
        head.append("<cwmp:NoMoreRequests>1</cwmp:NoMoreRequests>")
    parts = ['<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:SOAP-ENC="%s" xmlns:xsi="%s" '
             'xmlns:xsd="%s" xmlns:cwmp="%s">' % (NS_ENV, NS_ENC, NS_XSI, NS_XSD, NS_CWMP)]
    if head:
        parts.append("<SOAP-ENV:Header>%s</SOAP-ENV:Header>" % "".join(head))
    parts.append("<SOAP-ENV:Body>%s</SOAP-ENV:Body>" % method_xml)
    parts.append("</SOAP-ENV:Envelope>")
    return "".join(parts)


def document(envelopes, compact=False):
    """The HTTP body: an XML declaration and one or more envelopes."""
    body = '<?xml version="1.0" encoding="UTF-8"?>' + "".join(envelopes)
    return body if compact else pretty(body)


def pretty(body):
    """Indents a document one element per line; an element holding only
    text stays on one line, so no value gains or loses white space."""
    tokens = re.findall(r"<[^>]+>|[^<]+", body)
    out, depth, i = [], 0, 0
    while i < len(tokens):
        t = tokens[i]
        is_open = t.startswith("<") and not t.startswith(("</", "<?", "<!")) and not t.endswith("/>")
        if is_open and i + 2 < len(tokens) and not tokens[i + 1].startswith("<") and tokens[i + 2].startswith("</"):
            out.append("  " * depth + t + tokens[i + 1] + tokens[i + 2])
            i += 3
            continue
        if is_open and i + 1 < len(tokens) and tokens[i + 1].startswith("</"):
            out.append("  " * depth + t + tokens[i + 1])
            i += 2
            continue
        if t.startswith("</"):
            depth -= 1
        if t.strip():
            out.append("  " * depth + t)
        if is_open:
            depth += 1
        i += 1
    return "\n".join(out) + "\n"


def _type_name(t):
    return t if ":" in t else "xsd:" + t


def _value_and_type(value):
    """(text, xsi:type) of a SetParameterValues value given in a script."""
    if isinstance(value, (list, tuple)):
        if len(value) != 2:
            raise ScriptError("a typed value is [value, type]: %r" % (value,))
        return _text(value[0]), _type_name(value[1])
    if isinstance(value, bool):
        return _text(value), "xsd:boolean"
    if isinstance(value, int):
        return str(value), "xsd:int" if value < 0 else "xsd:unsignedInt"
    return _text(value), "xsd:string"


def build_array_arg(name, value):
    """The array arguments of the ACS's RPCs, with their SOAP-ENC:arrayType."""
    if name == "ParameterNames":
        names = [value] if isinstance(value, str) else list(value)
        items = "".join("<string>%s</string>" % escape(n) for n in names)
        return '<ParameterNames SOAP-ENC:arrayType="xsd:string[%d]">%s</ParameterNames>' % (len(names), items)
    if name == "ParameterList" and isinstance(value, dict):
        value = list(value.items())
    if name == "ParameterList" and all(isinstance(v, (list, tuple)) for v in value):
        structs = []
        for entry in value:
            if len(entry) == 3:
                text, xtype = _text(entry[1]), _type_name(entry[2])
            else:
                text, xtype = _value_and_type(entry[1])
            structs.append('<ParameterValueStruct><Name>%s</Name><Value xsi:type="%s">%s</Value>'
                           '</ParameterValueStruct>' % (escape(entry[0]), xtype, text))
        return ('<ParameterList SOAP-ENC:arrayType="cwmp:ParameterValueStruct[%d]">%s</ParameterList>'
                % (len(structs), "".join(structs)))
    if name == "ParameterList":  # SetParameterAttributes: a list of objects
        structs = []
        for a in value:
            unknown = set(a) - {"Name", "NotificationChange", "Notification", "AccessListChange", "AccessList"}
            if unknown:
                raise ScriptError("unknown SetParameterAttributesStruct fields %s" % sorted(unknown))
            access = a.get("AccessList", [])
            structs.append(
                "<SetParameterAttributesStruct><Name>%s</Name><NotificationChange>%s</NotificationChange>"
                "<Notification>%s</Notification><AccessListChange>%s</AccessListChange>"
                '<AccessList SOAP-ENC:arrayType="xsd:string[%d]">%s</AccessList>'
                "</SetParameterAttributesStruct>" % (
                    escape(a.get("Name", "")),
                    _text(a.get("NotificationChange", "Notification" in a)),
                    _text(a.get("Notification", 0)),
                    _text(a.get("AccessListChange", "AccessList" in a)),
                    len(access), "".join("<string>%s</string>" % escape(s) for s in access)))
        return ('<ParameterList SOAP-ENC:arrayType="cwmp:SetParameterAttributesStruct[%d]">%s</ParameterList>'
                % (len(structs), "".join(structs)))
    raise ScriptError("%s is not an array argument" % name)


def _plain_args(args):
    """Arguments of a method the ACS does not know: elements in the given order."""
    out = []
    for k, v in args.items():
        inner = _plain_args(v) if isinstance(v, dict) else _text(v)
        out.append("<%s>%s</%s>" % (k, inner, k))
    return "".join(out)


def rpc_method_xml(method, args=None):
    """The method element of an RPC sent by the ACS."""
    args = dict(args or {})
    if method not in RPC_ARGS:
        return "<cwmp:%s>%s</cwmp:%s>" % (method, _plain_args(args), method)
    known = [name for name, _ in RPC_ARGS[method]]
    unknown = set(args) - set(known)
    if unknown:
        raise ScriptError("%s has no arguments %s (it takes %s)" % (method, sorted(unknown), known))
    parts = []
    for name, default in RPC_ARGS[method]:
        value = args.get(name, default)
        if name in ("ParameterNames", "ParameterList"):
            parts.append(build_array_arg(name, value))
        else:
            parts.append("<%s>%s</%s>" % (name, _text(value), name))
    return "<cwmp:%s>%s</cwmp:%s>" % (method, "".join(parts), method)


def response_method_xml(method, max_envelopes=1):
    """The ACS's responses to the agent's own requests."""
    if method == "InformResponse":
        return "<cwmp:InformResponse><MaxEnvelopes>%d</MaxEnvelopes></cwmp:InformResponse>" % max_envelopes
    if method == "TransferCompleteResponse":
        return "<cwmp:TransferCompleteResponse></cwmp:TransferCompleteResponse>"
    if method == "GetRPCMethodsResponse":
        items = "".join("<string>%s</string>" % m for m in ACS_METHODS)
        return ('<cwmp:GetRPCMethodsResponse><MethodList SOAP-ENC:arrayType="xsd:string[%d]">%s'
                "</MethodList></cwmp:GetRPCMethodsResponse>" % (len(ACS_METHODS), items))
    raise ScriptError("the ACS cannot respond %r" % method)


def fault_xml(code, string=None):
    """A SOAP fault carrying a CWMP fault."""
    if string is None:
        string = ACS_FAULTS.get(code, "Fault")
    who = "Client" if code == 8003 else "Server"
    return ("<SOAP-ENV:Fault><faultcode>%s</faultcode><faultstring>CWMP fault</faultstring><detail>"
            "<cwmp:Fault><FaultCode>%d</FaultCode><FaultString>%s</FaultString></cwmp:Fault>"
            "</detail></SOAP-ENV:Fault>" % (who, code, escape(string)))


# ---------------------------------------------------------------------------
# Reading CWMP messages

def split_envelopes(body):
    """Byte ranges of the top-level elements of a body (several envelopes
    may share one message). Raises ValueError when it is not well-formed."""
    text = body.lstrip()
    decl = b""
    if text.startswith(b"<?xml"):
        end = text.find(b"?>")
        if end < 0:
            raise ValueError("unterminated XML declaration")
        decl, text = text[:end + 2], text[end + 2:]
    enc = re.search(rb'encoding\s*=\s*["\']([A-Za-z0-9._-]+)', decl)
    parser = xml.parsers.expat.ParserCreate(enc.group(1).decode() if enc else "UTF-8")
    wrapper_open = b"<w>"
    ranges, depth, start = [], [0], [0]

    def on_start(name, attrs):
        if depth[0] == 1:
            start[0] = parser.CurrentByteIndex - len(wrapper_open)
        depth[0] += 1

    def on_end(name):
        depth[0] -= 1
        if depth[0] == 1:
            ranges.append((start[0], parser.CurrentByteIndex - len(wrapper_open)))

    parser.StartElementHandler = on_start
    parser.EndElementHandler = on_end
    try:
        parser.Parse(wrapper_open + text + b"</w>", True)
    except xml.parsers.expat.ExpatError as e:
        raise ValueError(str(e))
    out = []
    for s, e in ranges:
        close = text.find(b">", e)
        out.append(text[s:close + 1])
    return decl, out


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _simplify(el, depth=0):
    children = list(el)
    if not children:
        return el.text or ""
    if depth >= 64:  # a summary, not a copy: deeper arguments are cut off
        return "..."
    out = {}
    for c in children:
        name = _local(c.tag)
        if name in ("ParameterList", "Event"):
            continue
        value = _simplify(c, depth + 1)
        if name in out:
            if not isinstance(out[name], list):
                out[name] = [out[name]]
            out[name].append(value)
        else:
            out[name] = value
    return out


def summarize(body):
    """What a CWMP message says, as plain data: method(s), header fields,
    events, parameters, fault and the method's arguments."""
    if not body.strip():
        return {"method": None, "envelopes": 0}
    try:
        _, envs = split_envelopes(body)
        roots = [ET.fromstring(e) for e in envs]
    except (ValueError, ET.ParseError) as e:
        return {"method": None, "envelopes": 0, "error": "not well-formed: %s" % e}
    if not roots:
        return {"method": None, "envelopes": 0, "error": "no XML element in the body"}
    s = {"envelopes": len(roots), "methods": [], "method": None, "id": None,
         "hold_requests": None, "no_more_requests": None}
    for n, root in enumerate(roots):
        method, args_el = None, None
        header = root.find("{%s}Header" % NS_ENV)
        bodyel = root.find("{%s}Body" % NS_ENV)
        if bodyel is not None and len(bodyel):
            first = bodyel[0]
            if first.tag == "{%s}Fault" % NS_ENV:
                method = "Fault"
                args_el = next((e for e in first.iter() if _local(e.tag) == "Fault" and e is not first), first)
            else:
                method = _local(first.tag)
                args_el = first
        s["methods"].append(method)
        if n:
            continue
        s["method"] = method
        if root.tag != "{%s}Envelope" % NS_ENV:
            s["error"] = "root element is %s, not a SOAP envelope" % root.tag
        if header is not None:
            for h in header:
                field = {"ID": "id", "HoldRequests": "hold_requests",
                         "NoMoreRequests": "no_more_requests"}.get(_local(h.tag))
                if field:
                    s[field] = h.text or ""
        if args_el is None:
            continue
        s["args"] = _simplify(args_el) if len(args_el) else {}
        events = [[e.findtext("EventCode", ""), e.findtext("CommandKey", "")]
                  for e in args_el.iter("EventStruct")]
        if events or method == "Inform":
            s["events"] = events
        params = []
        for e in args_el.iter():
            name = _local(e.tag)
            if name == "ParameterValueStruct":
                v = e.find("Value")
                params.append([e.findtext("Name", ""), None if v is None else (v.text or ""),
                               None if v is None else v.get("{%s}type" % NS_XSI)])
            elif name == "ParameterInfoStruct":
                params.append([e.findtext("Name", ""), e.findtext("Writable"), None])
            elif name == "ParameterAttributeStruct":
                params.append([e.findtext("Name", ""), e.findtext("Notification"), None])
        if params or args_el.find("ParameterList") is not None:
            s["params"] = params
        if method == "Fault":
            code = args_el.findtext("FaultCode")
            s["fault"] = {
                "code": int(code) if code and code.strip().isdigit() else code,
                "string": args_el.findtext("FaultString"),
                "param_faults": [[p.findtext("ParameterName", ""), p.findtext("FaultCode", ""),
                                  p.findtext("FaultString", "")]
                                 for p in args_el if _local(p.tag).endswith("Fault")],
            }
    return s


# ---------------------------------------------------------------------------
# Schema checking with xmllint

class SchemaChecker:
    """Runs xmllint over each envelope of a body against cwmp-1-0.xsd."""

    def __init__(self, shared_dir):
        self.schema_dir = os.path.join(shared_dir, "cwmp-schema") if shared_dir else None
        self.xmllint = shutil.which("xmllint")
        self.problem = None
        self.absent = False   # the shared schema is not here: checks are skipped, not failed
        if not self.xmllint:
            self.problem = "xmllint not found (Debian package libxml2-utils)"
        elif not self.schema_dir or not os.path.isfile(os.path.join(self.schema_dir, "cwmp-1-0.xsd")):
            self.problem = ("no CWMP schema at %s (set the CMake cache variable ROUTER_SHARED_DIR, or the "
                            "environment variable of that name, to the shared folder that holds cwmp-schema/)"
                            % self.schema_dir)
            self.absent = True

    def _run(self, data):
        env = dict(os.environ, XML_CATALOG_FILES=os.path.join(self.schema_dir, "catalog.xml"))
        p = subprocess.run([self.xmllint, "--noout", "--nonet", "--schema",
                            os.path.join(self.schema_dir, "cwmp-1-0.xsd"), "-"],
                           input=data, env=env, capture_output=True, timeout=30)
        errors = [line.split(": ", 1)[-1] if "Schemas validity error" not in line
                  else line.split("Schemas validity error : ", 1)[1]
                  for line in p.stderr.decode("utf-8", "replace").splitlines()
                  if "error" in line and not line.endswith("fails to validate")]
        if p.returncode == 5:
            self.problem = "the schema did not compile: %s" % "; ".join(errors[:3])
        return p.returncode, errors

    def check(self, body):
        """{"checked", "valid" (strictly), "accepted" (valid but for the
        tolerated conventions), "errors", "tolerated"}."""
        if self.problem:
            return {"checked": False, "reason": self.problem, "absent": self.absent}
        try:
            decl, envs = split_envelopes(body)
        except ValueError as e:
            return {"checked": True, "valid": False, "accepted": False,
                    "errors": ["not well-formed: %s" % e], "tolerated": []}
        if not envs:
            return {"checked": True, "valid": False, "accepted": False,
                    "errors": ["no element in the body"], "tolerated": []}
        errors, tolerated = [], []
        for n, env in enumerate(envs):
            rc, errs = self._run((decl or b'<?xml version="1.0"?>') + env)
            if self.problem:
                return {"checked": False, "reason": self.problem}
            if rc not in (0, 3):
                errs = errs or ["xmllint exit status %d" % rc]
            prefix = "envelope %d: " % (n + 1) if len(envs) > 1 else ""
            for e in errs:
                bucket = tolerated if any(p.search(e) for p in TOLERATED_SCHEMA_ERRORS) else errors
                bucket.append(prefix + e)
        return {"checked": True, "valid": not errors and not tolerated, "accepted": not errors,
                "errors": errors, "tolerated": tolerated}


# ---------------------------------------------------------------------------
# HTTP authentication (RFC 2617)

def _md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def digest_response(user, realm, password, method, uri, nonce, nc="", cnonce="", qop="", algorithm="MD5"):
    """The request-digest of RFC 2617 section 3.2.2.1 (qop auth or none)."""
    ha1 = _md5("%s:%s:%s" % (user, realm, password))
    if algorithm.lower() == "md5-sess":
        ha1 = _md5("%s:%s:%s" % (ha1, nonce, cnonce))
    ha2 = _md5("%s:%s" % (method, uri))
    if qop:
        return _md5("%s:%s:%s:%s:%s:%s" % (ha1, nonce, nc, cnonce, qop, ha2))
    return _md5("%s:%s:%s" % (ha1, nonce, ha2))


def parse_auth_params(text):
    """name=value pairs of a Digest header; values quoted or tokens."""
    params = {}
    for m in re.finditer(r'\s*([A-Za-z0-9_-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))\s*,?', text):
        params[m.group(1).lower()] = m.group(2) if m.group(2) is not None else m.group(3)
    return params


class Authenticator:
    """The ACS's side of Basic and Digest: challenges and checks."""

    def __init__(self, step):
        self.scheme = step["auth"].lower()
        if self.scheme not in ("basic", "digest"):
            raise ScriptError("auth must be basic or digest, not %r" % step["auth"])
        self.user = step.get("user", "")
        self.password = step.get("password", "")
        self.realm = step.get("realm", "cwmp-acs")
        self.qop = step.get("qop", "auth")
        self.algorithm = step.get("algorithm", "MD5")
        self.opaque = step.get("opaque", os.urandom(8).hex())
        self.per_connection = bool(step.get("nonce_per_connection", False))
        self.close = step.get("close") is True
        self.nonce = None   # the latest nonce, unless nonces belong to connections

    def challenge(self, conn=None):
        """The WWW-Authenticate value; a Digest challenge brings a new nonce,
        kept in conn (the Session) when nonces belong to connections."""
        if self.scheme == "basic":
            return 'Basic realm="%s"' % self.realm
        nonce = os.urandom(16).hex()
        if self.per_connection:
            conn.nonce = nonce
        else:
            self.nonce = nonce
        parts = ['realm="%s"' % self.realm]
        if self.qop:
            parts.append('qop="%s"' % self.qop)
        parts.append('nonce="%s"' % nonce)
        if self.opaque is not None:
            parts.append('opaque="%s"' % self.opaque)
        parts.append("algorithm=%s" % self.algorithm)
        return "Digest " + ", ".join(parts)

    def verify(self, header, method, path, last_nc, conn_nonce=None):
        """None when the Authorization header is right, else the reason.
        last_nc maps nonce -> the highest nc seen on this connection;
        conn_nonce is the nonce given on this connection (nonces per
        connection only)."""
        if header is None:
            return "no Authorization header"
        scheme, _, rest = header.strip().partition(" ")
        if scheme.lower() != self.scheme:
            return "scheme %s, expected %s" % (scheme, self.scheme)
        if self.scheme == "basic":
            try:
                user, _, password = base64.b64decode(rest.strip(), validate=True).decode().partition(":")
            except (ValueError, UnicodeDecodeError):
                return "Basic credentials are not base64"
            if (user, password) != (self.user, self.password):
                return "wrong user name or password"
            return None
        p = parse_auth_params(rest)
        for name in ("username", "realm", "nonce", "uri", "response"):
            if name not in p:
                return "Digest answer without %s" % name
        if p["username"] != self.user:
            return "user name %r, expected %r" % (p["username"], self.user)
        if p["realm"] != self.realm:
            return "realm %r, expected %r" % (p["realm"], self.realm)
        nonce = conn_nonce if self.per_connection else self.nonce
        if self.per_connection and p["nonce"] != nonce:
            return "nonce %r was not given on this connection" % p["nonce"]
        if p["nonce"] != nonce:
            return "nonce %r is not the current one" % p["nonce"]
        if p["uri"] != path:
            return "uri %r differs from the request path %r" % (p["uri"], path)
        if self.opaque is not None and p.get("opaque") != self.opaque:
            return "opaque %r, expected %r" % (p.get("opaque"), self.opaque)
        algorithm = p.get("algorithm", "MD5")
        if algorithm.lower() not in ("md5", "md5-sess"):
            return "algorithm %r is not MD5" % algorithm
        qop, nc, cnonce = p.get("qop", ""), p.get("nc", ""), p.get("cnonce", "")
        if self.qop:
            if qop != "auth":  # auth-int may be offered, but only auth is checked
                return "qop %r, expected auth" % qop
            if not re.fullmatch(r"[0-9a-fA-F]{8}", nc):
                return "nc %r is not 8 hexadecimal digits" % nc
            if not cnonce:
                return "no cnonce"
            if int(nc, 16) <= last_nc.get(nonce, 0):
                return "nc %s did not rise on this connection" % nc
        expected = digest_response(self.user, self.realm, self.password, method, p["uri"],
                                   nonce, nc, cnonce, qop if self.qop else "", algorithm)
        if p["response"].lower() != expected:
            return "wrong response digest (password or computation)"
        if self.qop:
            last_nc[nonce] = int(nc, 16)
        return None


# ---------------------------------------------------------------------------
# HTTP messages

class Closed(Exception):
    """The peer closed the connection (or it failed)."""


class Request:
    def __init__(self, line, headers, body, head):
        self.line, self.headers, self.body, self.head = line, headers, body, head
        parts = line.split(" ")
        self.method = parts[0]
        self.path = parts[1] if len(parts) > 1 else ""
        self.version = parts[2] if len(parts) > 2 else ""

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_count(self, name):
        return sum(1 for k, _ in self.headers if k.lower() == name.lower())

    @property
    def closing(self):
        """The agent's closing empty POST: no body and text/plain."""
        return not self.body and (self.header("Content-Type") or "").startswith("text/plain")


def _recv_more(sock, buf, deadline, what, started):
    """Appends what the socket gives to buf. Raises socket.timeout when
    nothing of a request has come yet (not started), Closed otherwise."""
    remaining = deadline - time.monotonic()
    try:
        if remaining <= 0:
            raise socket.timeout()
        sock.settimeout(remaining)
        data = sock.recv(65536)
    except socket.timeout:
        if started:
            raise Closed("timed out %s" % what)
        raise
    if not data:
        raise Closed("closed %s" % what if started else "closed")
    buf.extend(data)


def read_request(sock, buf, timeout):
    """Reads one request from sock; buf holds bytes already received and
    keeps what follows. Returns (Request, problems) or raises Closed or
    socket.timeout."""
    deadline = time.monotonic() + timeout
    while True:
        m = re.search(rb"\r?\n\r?\n", buf)
        if m:
            break
        if len(buf) > 65536:
            raise Closed("header block over 64 KiB")
        _recv_more(sock, buf, deadline, "inside a header block", bool(buf))
    head = bytes(buf[:m.start()]).decode("latin-1")
    del buf[:m.end()]
    lines = re.split(r"\r?\n", head)
    headers, problems = [], []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            problems.append("header line without a colon: %r" % line)
            continue
        headers.append([name.strip(), value.strip()])
    req = Request(lines[0], headers, b"", head)
    if req.header("Transfer-Encoding"):
        raise Closed("a Transfer-Encoding body (the ACS needs Content-Length)")
    length = req.header("Content-Length")
    n = 0
    if length is None:
        problems.append("no Content-Length header")
    elif not length.isdigit():
        problems.append("Content-Length %r is not a number" % length)
    else:
        n = int(length)
    while len(buf) < n:
        _recv_more(sock, buf, deadline, "after %d of %d body bytes" % (len(buf), n), True)
    req.body = bytes(buf[:n])
    del buf[:n]
    if req.method != "POST":
        problems.append("method %s, expected POST" % req.method)
    if req.version != "HTTP/1.1":
        problems.append("version %r, expected HTTP/1.1" % req.version)
    if req.header("Host") is None:
        problems.append("no Host header")
    if req.header_count("Content-Length") > 1:
        problems.append("more than one Content-Length header")
    ctype = req.header("Content-Type") or ""
    if req.body and "text/xml" not in ctype:
        problems.append("a body of Content-Type %r, expected text/xml" % ctype)
    return req, problems


def http_response(status, headers=(), body=b"", reason=None):
    if reason is None:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
    lines = ["HTTP/1.1 %d %s" % (status, reason), "Date: " + email.utils.formatdate(usegmt=True),
             "Server: cwmp-test-acs"]
    lines += ["%s: %s" % (k, v) for k, v in headers]
    if status != 204 and status >= 200:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def cookie_pairs(header):
    """(name, value) pairs of a Cookie header in their order, without the
    $ attributes of RFC 2965; a part without "=" has the value None."""
    pairs = []
    for part in re.split(r"[;,]", header or ""):
        name, sep, value = part.strip().partition("=")
        if name and not name.startswith("$"):
            pairs.append((name, value if sep else None))
    return pairs


def cookie_echo_problems(cookies, header):
    """What is wrong with a Cookie header that must echo cookies (a dict
    name -> value, as set): each name=value exactly, nothing else."""
    echoed = cookie_pairs(header)
    problems = []
    for name, value in cookies.items():
        if (name, value) not in echoed:
            problems.append("cookie %s=%s not echoed (Cookie: %s)" % (name, value, header))
    names = [n for n, _ in echoed]
    for name, value in echoed:
        if name not in cookies:
            problems.append("Cookie: %s carries %s, which no Set-Cookie set (an attribute echoed as a cookie?)"
                            % (header, name if value is None else "%s=%s" % (name, value)))
    for name in sorted({n for n in names if names.count(n) > 1}):
        problems.append("Cookie: %s carries %s more than once" % (header, name))
    return problems


def set_cookie_pairs(value, version2):
    """The name=value of each cookie a Set-Cookie(2) value sets."""
    cookies = re.split(r',(?=(?:[^"]*"[^"]*")*[^"]*$)', value) if version2 else [value]
    out = []
    for c in cookies:
        name, _, val = c.split(";", 1)[0].strip().partition("=")
        out.append((name, val))
    return out


# ---------------------------------------------------------------------------
# The script

EXPECT_KEYS = {"expect", "id", "events", "events_include", "params", "param_types", "param_count",
               "param_order", "fields", "fault_code", "fault_string", "methods", "headers", "path",
               "schema", "unauthorized", "optional", "timeout"}
ANSWER_KINDS = ("respond", "send", "send_raw", "fault", "redirect", "auth", "raw_http")
MODIFIERS = {"set_cookie", "set_cookie2", "hold_requests", "no_more_requests", "id", "headers",
             "delay", "split", "split_pause", "close"}
ANSWER_KEYS = {"respond": {"max_envelopes", "body", "content_type", "reason"},
               "send": {"args"},
               "send_raw": {"content_type"},
               "fault": {"string"},
               "redirect": {"to"},
               "auth": {"user", "password", "realm", "qop", "opaque", "algorithm", "nonce_per_connection"},
               "raw_http": set()}
SCHEMA_RULES = ("ok", "strict", "invalid", "any")


def step_kind(step):
    """expect, answer, modifiers, delay or close; raises ScriptError."""
    if not isinstance(step, dict) or not step:
        raise ScriptError("a step is a non-empty object: %r" % (step,))
    kinds = [k for k in ("expect",) + ANSWER_KINDS if k in step]
    if len(kinds) > 1:
        raise ScriptError("one step cannot hold both %s: %r" % (" and ".join(kinds), step))
    if kinds == ["expect"]:
        allowed = EXPECT_KEYS
        if step.get("schema", "ok") not in SCHEMA_RULES:
            raise ScriptError("schema must be one of %s" % (SCHEMA_RULES,))
        kind = "expect"
    elif kinds:
        allowed = {kinds[0]} | ANSWER_KEYS[kinds[0]] | MODIFIERS
        kind = "answer"
    elif set(step) == {"delay"}:
        return "delay"
    elif set(step) == {"close"}:
        return "close"
    else:
        allowed, kind = MODIFIERS, "modifiers"
    unknown = set(step) - allowed
    if unknown:
        raise ScriptError("unknown keys %s in step %r" % (sorted(unknown), step))
    return kind


def load_script(script):
    """Normalises a script (a JSON text, a file's data or Python objects)
    into {"sessions": [[step...]...], options}; raises ScriptError."""
    if isinstance(script, (str, bytes)):
        try:
            script = json.loads(script)
        except ValueError as e:
            raise ScriptError("the script is not JSON: %s" % e)
    if isinstance(script, list):
        script = {"sessions": script}
    if not isinstance(script, dict) or not isinstance(script.get("sessions"), list):
        raise ScriptError("a script is a list of sessions or an object with \"sessions\"")
    unknown = set(script) - {"sessions", "path", "timeout", "linger", "schema", "compact"}
    if unknown:
        raise ScriptError("unknown script options %s" % sorted(unknown))
    sessions = script["sessions"]
    if sessions and all(isinstance(s, dict) for s in sessions):
        sessions = [sessions]
    for session in sessions:
        if not isinstance(session, list):
            raise ScriptError("a session is a list of steps: %r" % (session,))
        for step in session:
            if step_kind(step) == "answer" and "send" in step:
                for method, args, _ in _rpcs(step):
                    rpc_method_xml(method, args)  # argument errors surface now
            if "auth" in step:
                Authenticator(step)
            respond = step.get("respond")
            if isinstance(respond, str) and not respond.isdigit() and respond not in ACS_RESPONSES:
                raise ScriptError("the ACS responds %s, not %r" % (", ".join(ACS_RESPONSES), respond))
    out = dict(script, sessions=sessions)
    out.setdefault("timeout", 30)
    out.setdefault("linger", 5)
    out.setdefault("schema", "ok")
    if out["schema"] not in SCHEMA_RULES:
        raise ScriptError("schema must be one of %s" % (SCHEMA_RULES,))
    return out


def _rpcs(step):
    """(method, args, id) of each RPC of a "send" answer."""
    items = step["send"] if isinstance(step["send"], list) else [
        {"method": step["send"], "args": step.get("args", {}), **({"id": step["id"]} if "id" in step else {})}]
    out = []
    for item in items:
        if isinstance(item, str):
            item = {"method": item}
        if not isinstance(item, dict) or "method" not in item or set(item) - {"method", "args", "id"}:
            raise ScriptError("an RPC is a method name or {method, args, id}: %r" % (item,))
        out.append((item["method"], item.get("args", {}), item.get("id", "")))
    return out


# ---------------------------------------------------------------------------
# Describing messages for people

def describe_request(rec):
    s = rec.get("summary") or {}
    if not rec.get("body"):
        text = "closing empty POST" if rec.get("closing") else "empty POST"
    elif s.get("error"):
        text = "unreadable body (%s)" % s["error"]
    else:
        m = s.get("method")
        if m == "Inform":
            codes = ['%s "%s"' % (c, k) if k else c for c, k in s.get("events", [])]
            text = "Inform (%s)" % ", ".join(codes)
        elif m == "Fault":
            text = "Fault %s %s" % (s["fault"]["code"], s["fault"]["string"] or "")
        elif m == "TransferComplete":
            a = s.get("args", {})
            fs = a.get("FaultStruct", {}) if isinstance(a.get("FaultStruct"), dict) else {}
            text = 'TransferComplete ("%s", fault %s)' % (a.get("CommandKey", ""), fs.get("FaultCode", "?"))
        elif "params" in s:
            shown = ", ".join("%s=%s" % (n, v) for n, v, _ in s["params"][:3])
            more = ", ..." if len(s["params"]) > 3 else ""
            text = "%s (%d: %s%s)" % (m, len(s["params"]), shown, more)
        else:
            text = str(m)
        if s.get("envelopes", 1) > 1:
            text += " + %d more envelopes" % (s["envelopes"] - 1)
    schema = rec.get("schema") or {}
    if schema.get("checked") and not schema.get("accepted"):
        text += " [schema: %s]" % schema["errors"][0]
    if rec.get("auth") not in (None, "ok"):
        text += " [auth refused: %s]" % rec["auth"]
    return text


def describe_response(rec):
    if rec is None:
        return "(no answer)"
    text = rec.get("label", "?")
    notes = []
    if rec.get("delay"):
        notes.append("after %g s" % rec["delay"])
    if len(rec.get("pieces", [])) > 1:
        notes.append("in %d pieces" % len(rec["pieces"]))
    if rec.get("closed"):
        notes.append("then closed")
    return text + (" [%s]" % ", ".join(notes) if notes else "")


def inform_requests(transcript):
    """(request, session) of every Inform a transcript recorded, in order;
    request["summary"] holds its events and parameters."""
    return [(ex["request"], session) for session in transcript["sessions"] for ex in session["exchanges"]
            if (ex["request"].get("summary") or {}).get("method") == "Inform"]


def format_session(session):
    """A session of the transcript as a few lines for people."""
    head = "session %s%s (%s)" % (session["index"], "" if session["scripted"] else " unscripted",
                                   session.get("peer", "?"))
    lines = [head]
    for ex in session["exchanges"]:
        lines.append("  ACS <- " + describe_request(ex["request"]))
        if ex.get("response") is not None or ex.get("unanswered"):
            lines.append("  ACS -> " + describe_response(ex.get("response")))
        for f in ex.get("failures", []):
            lines.append("     !! " + f)
    for f in session.get("failures", []):
        lines.append("  !! " + f)
    if session.get("end"):
        lines.append("  (%s)" % session["end"])
    return "\n".join(lines)


def format_transcript(transcript):
    out = [format_session(s) for s in transcript["sessions"]]
    out += ["!! " + f for f in transcript.get("failures", [])]
    return "\n".join(out)


# ---------------------------------------------------------------------------
# The server

def _same(expected, actual):
    if expected is None:
        return True
    if isinstance(expected, bool):
        return (actual or "").strip().lower() in (("1", "true") if expected else ("0", "false"))
    return str(expected) == (actual if actual is not None else None)


class Session:
    """One connection's share of the script and its record."""

    def __init__(self, acs, index, steps, peer):
        self.acs, self.index, self.steps, self.peer = acs, index, steps, peer
        self.scripted = steps is not None
        self.record = {"index": index, "scripted": self.scripted, "peer": peer,
                       "exchanges": [], "failures": [], "end": None}
        self.cookies = {}        # name -> value set in this session, the latest wins
        self.nonce = None        # the Digest nonce given on this connection (nonces per connection)
        self.open_401 = False    # the last answer was a 401 that kept the connection open
        self.last_rpc_id = None  # cwmp:ID of the first envelope the ACS last sent
        self.last_nc = {}        # Digest nc per nonce on this connection
        self.sock = None
        self.buf = None

    def fail(self, text, exchange=None):
        (exchange["failures"] if exchange is not None else self.record["failures"]).append(text)
        self.acs._note_failure("session %d: %s" % (self.index, text))

    # -- requests

    def receive(self, timeout, first_request=None):
        """The next request as an exchange record, or None when the
        connection ended (which is noted as the session's end)."""
        if isinstance(first_request, Closed):
            self.record["end"] = "connection %s" % first_request
            return None
        if first_request is not None:
            req, problems = first_request
        else:
            try:
                req, problems = read_request(self.sock, self.buf, timeout)
            except socket.timeout:
                self.record["end"] = "no request within %g s" % timeout
                return None
            except (Closed, OSError) as e:
                self.record["end"] = "connection %s" % (e if isinstance(e, Closed) else "error: %s" % e)
                return None
        arrived = time.monotonic()  # the request has been read in full
        rec = {"time": round(arrived - self.acs.started, 3), "arrived": arrived, "line": req.line,
               "method": req.method, "path": req.path, "headers": req.headers,
               "body": req.body.decode("utf-8", "replace"), "closing": req.closing,
               "summary": summarize(req.body)}
        if req.body:
            rec["schema"] = self.acs.schema.check(req.body)
        ex = {"request": rec, "response": None, "failures": []}
        ex["_req"] = req
        self.record["exchanges"].append(ex)
        for p in problems:
            self.fail(p, ex)
        path = self.acs.script.get("path")
        if path and req.path != path:
            self.fail("request path %s, expected %s" % (req.path, path), ex)
        if self.scripted and not req.closing and self.cookies:
            for problem in cookie_echo_problems(self.cookies, req.header("Cookie")):
                self.fail(problem, ex)
        return ex

    def check_auth(self, ex):
        """None when no authentication is required or it holds, else the reason."""
        auth, req = self.acs.auth, ex["_req"]
        if auth is None or req.closing:
            return None
        reason = auth.verify(req.header("Authorization"), req.method, req.path, self.last_nc, self.nonce)
        ex["request"]["auth"] = reason or "ok"
        return reason

    def check_expect(self, step, ex):
        req, rec = ex["_req"], ex["request"]
        s = rec["summary"]
        what = step["expect"]

        def fail(text):
            self.fail(text, ex)

        got = describe_request(rec)
        if what == "empty":
            if req.body:
                fail("expected an empty POST, got %s" % got)
        elif what == "closing":
            if not req.closing:
                fail("expected the closing empty POST (no body, text/plain), got %s with Content-Type %s"
                     % (got, req.header("Content-Type")))
        elif what != "any" and s.get("method") != what:
            fail("expected %s, got %s" % (what, got))
        if "methods" in step and s.get("methods") != step["methods"]:
            fail("methods %s, expected %s" % (s.get("methods"), step["methods"]))
        if "path" in step and req.path != step["path"]:
            fail("path %s, expected %s" % (req.path, step["path"]))
        for name, value in step.get("headers", {}).items():
            actual = req.header(name)
            if value is None and actual is not None:
                fail("header %s present (%r), expected none" % (name, actual))
            elif value is not None and actual != value:
                fail("header %s is %r, expected %r" % (name, actual, value))
        expected_id = step.get("id")
        if "id" not in step and what != "any" and (what.endswith("Response") or what == "Fault"):
            expected_id = self.last_rpc_id
        if expected_id is not None and s.get("id") != expected_id:
            fail("cwmp:ID %r, expected %r" % (s.get("id"), expected_id))
        self._check_events(step, s, fail)
        self._check_params(step, s, fail)
        for path, value in step.get("fields", {}).items():
            node = s.get("args")
            for part in path.split("/"):
                node = node.get(part) if isinstance(node, dict) else None
            if node is None or isinstance(node, (dict, list)) or not _same(value, node):
                fail("field %s = %r, expected %r" % (path, node, value))
        fault = s.get("fault") or {}
        if "fault_code" in step and fault.get("code") != step["fault_code"]:
            fail("fault code %r, expected %r" % (fault.get("code"), step["fault_code"]))
        if "fault_string" in step and fault.get("string") != step["fault_string"]:
            fail("fault string %r, expected %r" % (fault.get("string"), step["fault_string"]))
        if req.body:
            self._check_schema(step.get("schema", self.acs.script["schema"]), rec["schema"], fail)

    @staticmethod
    def _check_events(step, s, fail):
        """"events" (exact, any order) and "events_include"; an entry is a
        code or [code, command key]."""
        events = [tuple(e) for e in s.get("events", [])]

        def find(want, pool):
            want = tuple(want) if isinstance(want, list) else want
            return next((g for g in pool if (g == want if isinstance(want, tuple) else g[0] == want)), None)

        if "events" in step:
            pool, missing = list(events), False
            for want in step["events"]:
                hit = find(want, pool)
                if hit is None:
                    missing = True
                    break
                pool.remove(hit)
            if missing or pool:
                fail("events %s, expected %s" % (events, step["events"]))
        for want in step.get("events_include", []):
            if find(want, events) is None:
                fail("event %s missing from %s" % (want, events))

    @staticmethod
    def _check_params(step, s, fail):
        params = {p[0]: p for p in s.get("params", [])}
        names = [p[0] for p in s.get("params", [])]
        for name, value in step.get("params", {}).items():
            if name not in params:
                fail("parameter %s missing" % name)
            elif not _same(value, params[name][1]):
                fail("parameter %s = %r, expected %r" % (name, params[name][1], value))
        for name, xtype in step.get("param_types", {}).items():
            if name not in params:
                fail("parameter %s missing" % name)
            elif params[name][2] != xtype:
                fail("parameter %s has xsi:type %r, expected %r" % (name, params[name][2], xtype))
        if "param_count" in step and len(names) != step["param_count"]:
            fail("%d parameters, expected %d" % (len(names), step["param_count"]))
        if "param_order" in step:
            seen = [n for n in names if n in step["param_order"]]
            if seen != list(step["param_order"]):
                fail("parameter order %s, expected %s" % (seen, step["param_order"]))

    @staticmethod
    def _check_schema(rule, schema, fail):
        if rule == "any":
            return
        if not schema.get("checked"):
            if not schema.get("absent"):
                fail("schema not checked: %s" % schema.get("reason"))
        elif rule == "ok" and not schema["accepted"]:
            fail("schema: %s" % "; ".join(schema["errors"][:3]))
        elif rule == "strict" and not schema["valid"]:
            fail("schema (strict): %s" % "; ".join((schema["errors"] + schema["tolerated"])[:3]))
        elif rule == "invalid" and schema["accepted"]:
            fail("expected a schema-invalid body, but it is valid")

    # -- answers

    def default_answer(self, ex):
        method = ex["request"]["summary"].get("method") if ex["request"]["body"] else None
        if method == "Inform":
            return {"respond": "InformResponse"}
        if method == "TransferComplete":
            return {"respond": "TransferCompleteResponse"}
        if method == "GetRPCMethods":
            return {"respond": "GetRPCMethodsResponse"}
        return {"respond": 204}

    def build_answer(self, ex, step):
        """(bytes, record) of an answer step."""
        req_id = ex["request"]["summary"].get("id")
        header_id = step.get("id", req_id)
        compact = self.acs.script.get("compact", False)
        headers, body, status, label, reason = [], b"", 200, None, step.get("reason")
        soap = dict(hold_requests=step.get("hold_requests", False),
                    no_more_requests=step.get("no_more_requests", False))
        if "respond" in step and isinstance(step["respond"], str) and not step["respond"].isdigit():
            label = step["respond"]
            xml_body = document([envelope(response_method_xml(label, step.get("max_envelopes", 1)),
                                          header_id, **soap)], compact)
            body = xml_body.encode()
        elif "respond" in step:
            status = int(step["respond"])
            label = str(status)
            if "body" in step:
                body = step["body"].encode()
                headers.append(("Content-Type", step.get("content_type", "text/xml; charset=utf-8")))
        elif "send" in step:
            envs, labels = [], []
            for method, args, rpc_id in _rpcs(step):
                if rpc_id == "":
                    rpc_id = "acs-%d" % next(self.acs.ids)
                envs.append(envelope(rpc_method_xml(method, args), rpc_id, **soap))
                labels.append(method + _args_note(method, args))
                if len(envs) == 1:
                    self.last_rpc_id = rpc_id
            body = document(envs, compact).encode()
            label = " + ".join(labels)
        elif "send_raw" in step:
            body = step["send_raw"].encode()
            label = "raw body"
            summary = summarize(body)
            if summary.get("method"):
                label = "%s (raw)" % summary["method"]
                self.last_rpc_id = summary.get("id")
        elif "fault" in step:
            code = int(step["fault"])
            body = document([envelope(fault_xml(code, step.get("string")), header_id, **soap)], compact).encode()
            label = "Fault %d %s" % (code, step.get("string", ACS_FAULTS.get(code, "")))
        elif "redirect" in step:
            status = int(step["redirect"])
            to = step.get("to", "{url}").format(port=self.acs.port, host=self.acs.host, url=self.acs.url)
            headers.append(("Location", to))
            label = "%d redirect to %s" % (status, to)
        elif "_challenge" in step:  # a request that failed authentication
            status = 401
            headers.append(("WWW-Authenticate", self.acs.auth.challenge(self)))
            label = "401 %s challenge (refused)" % self.acs.auth.scheme.capitalize()
        elif "auth" in step:
            self.acs.auth = Authenticator(step)
            self.last_nc = {}
            status = 401
            headers.append(("WWW-Authenticate", self.acs.auth.challenge(self)))
            label = "401 %s challenge" % self.acs.auth.scheme.capitalize()
        if body and not any(k == "Content-Type" for k, _ in headers):
            headers.append(("Content-Type", step.get("content_type", "text/xml; charset=utf-8")))
        for c in _as_list(step.get("set_cookie")):
            headers.append(("Set-Cookie", c))
            self.cookies.update(set_cookie_pairs(c, False))
        for c in _as_list(step.get("set_cookie2")):
            headers.append(("Set-Cookie2", c))
            self.cookies.update(set_cookie_pairs(c, True))
        headers += list(step.get("headers", {}).items())
        if step.get("close") is True:
            headers.append(("Connection", "close"))
        if "raw_http" in step:
            data = step["raw_http"].encode("latin-1")
            words = data.split(b"\r\n", 1)[0].split(b" ")
            status = int(words[1]) if len(words) > 1 and words[1].isdigit() else None
            label = "raw HTTP %s" % (status or "")
        else:
            data = http_response(status, headers, body, reason)
        rec = {"label": label, "status": status, "headers": [list(h) for h in headers],
               "body": body.decode("utf-8", "replace"), "summary": summarize(body) if body else None}
        if body and ("send" in step or "fault" in step or "respond" in step):
            rec["schema"] = self.acs.schema.check(body)
        return data, rec

    def answer(self, ex, step):
        """Sends an answer; returns False when the connection is gone."""
        data, rec = self.build_answer(ex, step)
        delay = step.get("delay", 0)
        if delay:
            rec["delay"] = delay
            time.sleep(delay)
        pieces = _pieces(data, step.get("split", 1))
        rec["pieces"] = [len(p) for p in pieces]
        ex["response"] = rec
        self.open_401 = rec["status"] == 401 and not step.get("close")
        try:
            for n, piece in enumerate(pieces):
                if n:
                    time.sleep(step.get("split_pause", 0.5))
                self.sock.sendall(piece)
        except OSError as e:
            rec["send_error"] = str(e)
            if not ex["_req"].closing:  # the agent need not wait for that answer
                self.fail("sending the answer failed: %s" % e, ex)
            return False
        if step.get("close"):
            rec["closed"] = True
            self.record["end"] = "closed by the ACS"
            return False
        return True

    # -- the session

    def run(self, first_request):
        if self.scripted:
            self._run_script(first_request)
        else:
            self._serve_defaults(first_request)

    def _run_script(self, first_request):
        current, mods = None, {}
        for n, step in enumerate(self.steps):
            kind = step_kind(step)
            if kind == "delay":
                time.sleep(step["delay"])
                continue
            if kind == "modifiers":
                mods.update(step)
                continue
            if kind == "close":
                if current is not None:
                    current["unanswered"] = True
                self.record["end"] = "closed by the ACS"
                return
            if kind == "expect" and current is not None:
                # the request before had no answer step: give the default one
                if not self.answer(current, {**self.default_answer(current), **mods}):
                    return
                current, mods = None, {}
            if current is None:
                outcome, current = self._take(step if kind == "expect" else {"expect": "any"}, n, first_request)
                first_request = None
                if outcome == "end":
                    return
            if kind == "answer" and current is not None:
                if not self.answer(current, {**mods, **step}):
                    return
                current, mods = None, {}
        if current is not None and not self.answer(current, {**self.default_answer(current), **mods}):
            return
        self._linger()

    def _take(self, expect, n, first_request):
        """Reads and checks the request an expect step stands for.
        ("answer", exchange) when it waits for its answer, ("answered", None)
        when a refused authentication was answered here, ("end", None) when
        the session is over."""
        ex = self.receive(expect.get("timeout", self.acs.script["timeout"]), first_request)
        if ex is None:
            if not expect.get("optional"):
                hint = (": the 401 kept the connection open, and the agent did not answer the challenge on it"
                        if self.open_401 else "")
                self.fail("the connection ended before step %d %s (%s)%s"
                          % (n + 1, json.dumps(self.steps[n]), self.record["end"], hint))
            return "end", None
        reason = self.check_auth(ex)
        if expect.get("unauthorized") and self.acs.auth is None:
            self.fail("expected a refused authentication, but no \"auth\" step ran before", ex)
        elif expect.get("unauthorized"):
            if reason is None:
                self.fail("the request passed authentication, expected it to be refused", ex)
            self.check_expect(expect, ex)
            refusal = {"_challenge": True, "close": self.acs.auth.close}
            return ("answered", None) if self.answer(ex, refusal) else ("end", None)
        if reason is not None:
            self.fail("authentication failed: %s" % reason, ex)
            self.answer(ex, {"_challenge": True, "close": True})
            self.record["end"] = "session ended by the failed authentication"
            return "end", None
        self.check_expect(expect, ex)
        return "answer", ex

    def _linger(self):
        linger = self.acs.script["linger"]
        while True:
            ex = self.receive(linger)
            if ex is None:
                if self.record["end"].startswith("no request"):
                    self.record["end"] = "the agent kept the connection open; closed after %g s" % linger
                return
            if ex["request"]["body"]:
                hint = (" (it answers the 401, which kept the connection open: script it in this session,"
                        " or give the auth step \"close\": true)" if self.open_401 else "")
                self.fail("%s after the end of the session's script%s" % (describe_request(ex["request"]), hint), ex)
            if not self.answer(ex, self.default_answer(ex)):
                return

    def _serve_defaults(self, first_request):
        timeout = self.acs.script["timeout"]
        while True:
            ex = self.receive(timeout, first_request)
            first_request = None
            if ex is None:
                return
            step = self.default_answer(ex)
            if self.check_auth(ex) is not None:
                step = {"_challenge": True, "close": self.acs.auth.close}
            if not self.answer(ex, step):
                return


def _as_list(v):
    return [] if v is None else [v] if isinstance(v, str) else list(v)


def _args_note(method, args):
    names = args.get("ParameterNames")
    if names is not None:
        names = [names] if isinstance(names, str) else names
        return " (%s)" % ", ".join(names)
    if method == "SetParameterValues":
        plist = args.get("ParameterList", [])
        items = plist.items() if isinstance(plist, dict) else [(e[0], e[1]) for e in plist]
        return " (%s)" % ", ".join("%s=%s" % (k, v[0] if isinstance(v, (list, tuple)) else v) for k, v in items)
    for key in ("ParameterPath", "ObjectName", "URL", "CommandKey"):
        if args.get(key):
            return " (%s)" % args[key]
    return ""


def _pieces(data, split):
    """The answer cut into pieces: n pieces with the whole header block and
    the first share of the body in the first one, or cut at byte offsets."""
    if isinstance(split, list):
        cuts = sorted(o for o in split if 0 < o < len(data))
    else:
        head = data.find(b"\r\n\r\n") + 4 if b"\r\n\r\n" in data else len(data)
        body = len(data) - head
        n = min(int(split), body)
        if n <= 1:
            return [data]
        cuts = [head + body * k // n for k in range(1, n)]
    bounds = [0] + cuts + [len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:]) if b > a]


def default_shared_dir():
    """$ROUTER_SHARED_DIR, else ../shared beside the repository (this file is
    tests/acs/acs.py)."""
    if os.environ.get("ROUTER_SHARED_DIR"):
        return os.environ["ROUTER_SHARED_DIR"]
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(os.path.dirname(repo), "shared")


class Acs:
    """The scripted ACS. Use start(), then point the agent at url."""

    absent_noted = False

    def __init__(self, script, shared_dir=None, port=0, host="127.0.0.1", log=None, tls=None):
        self.script = load_script(script)
        # An ssl.SSLContext (server side), or a callable giving one per
        # connection (no session is then resumed): https, each connection's
        # handshake in its own thread; tls_refused lists the failed ones.
        self.tls = tls
        self.tls_refused = []
        self.schema = SchemaChecker(shared_dir or default_shared_dir())
        if self.schema.absent and not Acs.absent_noted:
            Acs.absent_noted = True   # once per process
            print("test ACS: schema checks skipped: %s" % self.schema.problem, file=sys.stderr)
        self.host, self.port = host, port
        self.log = log            # a callable taking one line, for live output
        self.auth = None          # Authenticator once an "auth" step ran
        self.ids = itertools.count(1)
        self.sessions = []
        self.failures = []
        self.started = time.monotonic()
        self._lock = threading.Lock()
        self._next = 0
        self._finished = 0
        self._done = threading.Event()
        self._threads, self._socks = [], []
        self._listener = None
        if not self.script["sessions"]:
            self._done.set()

    @property
    def url(self):
        host = "[%s]" % self.host if ":" in self.host else self.host  # an IPv6 address in brackets
        return "%s://%s:%d%s" % ("https" if self.tls else "http", host, self.port,
                                 self.script.get("path") or "/acs")

    @property
    def ok(self):
        return self._done.is_set() and not self.failures

    def start(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, self.port))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self.started = time.monotonic()
        t = threading.Thread(target=self._accept, name="acs-accept", daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_done(self, timeout):
        """True once every scripted session has ended."""
        return self._done.wait(timeout)

    def stop(self):
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(5)

    def _note_failure(self, text):
        with self._lock:
            self.failures.append(text)

    def _accept(self):
        while True:
            try:
                conn, peer = self._listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._socks.append(conn)
            t = threading.Thread(target=self._serve, args=(conn, peer), name="acs-conn", daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn, peer):
        buf = bytearray()
        session = None
        resumed = None
        if self.tls is not None:
            try:
                conn.settimeout(self.script["timeout"])
                ctx = self.tls() if callable(self.tls) else self.tls
                raw, conn = conn, ctx.wrap_socket(conn, server_side=True)
                with self._lock:
                    self._socks = [conn if x is raw else x for x in self._socks]
                resumed = conn.session_reused
            except (OSError, ValueError) as e:
                with self._lock:
                    self.tls_refused.append(str(e))
                conn.close()
                return
        try:
            try:
                first = read_request(conn, buf, self.script["timeout"])
            except Closed as e:
                if str(e) == "closed":
                    return  # a connection without a request takes no session
                first = e   # a broken first request still takes its session
            except (socket.timeout, OSError):
                return
            with self._lock:
                index = len(self.sessions) + 1
                steps = None
                if self._next < len(self.script["sessions"]):
                    steps = self.script["sessions"][self._next]
                    self._next += 1
                session = Session(self, index, steps, "%s:%d" % peer[:2])
                if resumed is not None:
                    session.record["tls_resumed"] = resumed
                session.sock, session.buf = conn, buf
                self.sessions.append(session)
            session.run(first)
        except Exception as e:  # a fault of the ACS itself must show in the result
            if session is not None:
                session.fail("internal error of the test ACS: %r" % e)
            else:
                self._note_failure("internal error of the test ACS: %r" % e)
        finally:
            try:
                conn.close()
            except OSError:
                pass
            if session is not None:
                if self.log:
                    self.log(format_session(self._clean(session.record)))
                if session.scripted:
                    with self._lock:
                        self._finished += 1
                        if self._finished == len(self.script["sessions"]):
                            self._done.set()

    @staticmethod
    def _clean(record):
        """A session record without the parsed requests kept for checking."""
        out = dict(record)
        out["exchanges"] = [{k: v for k, v in ex.items() if not k.startswith("_")}
                            for ex in record["exchanges"]]
        return out

    def unfinished(self):
        """Failures for the parts of the script that never ran."""
        with self._lock:
            total, started = len(self.script["sessions"]), self._next
        out = []
        if started < total:
            out.append("script sessions %d to %d never started" % (started + 1, total))
        elif not self._done.is_set():
            out.append("the last script session did not end")
        return out

    def transcript(self):
        with self._lock:
            sessions = [self._clean(s.record) for s in self.sessions]
            failures = list(self.failures)
        failures += self.unfinished()
        return {"ok": not failures, "url": self.url, "failures": failures, "sessions": sessions,
                "schema_checker": self.schema.problem or "xmllint"}

    def write_transcript(self, path):
        data = self.transcript()
        with open(path, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
        return data


def main(argv=None):
    ap = argparse.ArgumentParser(description="Scripted CWMP test ACS on 127.0.0.1.")
    ap.add_argument("--port", type=int, default=0, help="TCP port (0: any free port)")
    ap.add_argument("--script", required=True, help="JSON script file")
    ap.add_argument("--transcript", help="write the JSON transcript here")
    ap.add_argument("--shared", help="directory holding cwmp-schema/ (default: $ROUTER_SHARED_DIR, "
                    "else ../shared beside the repository)")
    ap.add_argument("--once", action="store_true", help="exit as soon as the script is done")
    ap.add_argument("--timeout", type=float, default=300, help="serve at most this many seconds (300)")
    ap.add_argument("--url-file", help="write the ACS URL into this file once listening")
    ap.add_argument("-v", "--verbose", action="store_true", help="print each session as it ends")
    args = ap.parse_args(argv)
    try:
        with open(args.script, encoding="utf-8") as f:
            acs = Acs(f.read(), shared_dir=args.shared, port=args.port,
                      log=(lambda line: print(line, flush=True)) if args.verbose else None)
    except (OSError, ScriptError) as e:
        print("acs: %s" % e, file=sys.stderr)
        return 2
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    acs.start()
    if args.url_file:
        with open(args.url_file, "w") as f:
            f.write(acs.url + "\n")
    print("ACS listening on %s" % acs.url, flush=True)
    if acs.schema.problem and not acs.schema.absent:   # a missing schema was noted already
        print("acs: schema checks unavailable: %s" % acs.schema.problem, file=sys.stderr)
    deadline = time.monotonic() + args.timeout
    while not stop.is_set() and time.monotonic() < deadline:
        if args.once and acs.wait_done(0):
            break
        stop.wait(0.2)
    acs.stop()
    data = acs.write_transcript(args.transcript) if args.transcript else acs.transcript()
    if not args.verbose:
        print(format_transcript({"sessions": data["sessions"], "failures": []}))
    for f in data["failures"]:
        print("FAIL: %s" % f)
    print("ACS script %s" % ("passed" if data["ok"] else "FAILED"))
    return 0 if data["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
