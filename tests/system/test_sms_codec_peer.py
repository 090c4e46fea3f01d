#!/usr/bin/python3
"""The SMS codec against an independent one: python-gammu (Debian's
python3-gammu).

SMS-SUBMIT PDUs built by the codec are decoded by gammu; SMS-DELIVER PDUs
built by gammu (single and concatenated) are parsed by the codec; and
one-octet corruptions of DELIVER PDUs that the codec still accepts must read
as gammu reads them. The codec runs in its test driver (SMS_CODEC_DRIVER),
one request per line.

Known faults of gammu that the comparisons step around: its DecodePDU reads
past the end of 7-bit text holding extension characters and appends junk (our
SUBMIT pieces are cut to their septet count before comparing), and in UCS-2
its encoder writes U+0001 for "~" and its decoder reads "~" as "~~".
"""
import datetime
import os
import random
import subprocess
import sys
import unittest

try:
    import gammu
except ImportError:  # the skip below says what is missing
    gammu = None

DRIVER = os.environ.get("SMS_CODEC_DRIVER", "")
VECTORS = os.path.join(os.environ.get("ROUTER_SHARED_DIR", ""), "vectors", "sms_pdu.tsv")

EXTENSION = set("^{}\\[~]|\u20ac\f")


class Driver:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n").split(" ")

    def submit(self, number, text):
        """The PDU hex and AT+CMGS length of every piece, or an error code."""
        self.proc.stdin.write("submit %s %s\n" % (number, text.encode().hex().upper()))
        self.proc.stdin.flush()
        pieces = []
        while True:
            words = self.proc.stdout.readline().split()
            if words[0] == "error":
                return int(words[1])
            if words[0] == "end":
                return pieces
            pieces.append((words[1], int(words[2])))

    def deliver(self, pdu):
        """(sender, time stamp, text) of a DELIVER PDU with its service centre
        field, as one "+CMGL:" entry; or the error code."""
        tpdu = len(pdu) - 1 - pdu[0]
        entry = "+CMGL: 1,0,,%d\r\n%s" % (tpdu, pdu.hex().upper())
        words = self.ask("deliver " + entry.encode().hex())
        if words[0] == "error":
            return int(words[1])
        return tuple(bytes.fromhex(w).decode("utf-8", "replace") if w else "" for w in words[1:4])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def gammu_deliver_pdus(number, text, unicode):
    """gammu's DELIVER PDUs (with a service centre field) for text."""
    parts = gammu.EncodeSMS({"Class": -1, "Unicode": unicode,
                             "Entries": [{"ID": "ConcatenatedTextLong", "Buffer": text}]})
    pdus = []
    for m in parts:
        m["Number"] = number
        m["Type"] = "Deliver"
        m["SMSC"] = {"Location": 0, "Number": "+12345678901", "Format": "Text",
                     "Validity": "Max"}
        m["DateTime"] = datetime.datetime(2021, 3, 4, 5, 6, 7)
        m["SMSCDateTime"] = m["DateTime"]
        pdus.append(gammu.EncodePDU(m, Layout="Deliver"))
    return pdus


TEXTS = [
    ("plain", "Hello World!"),
    ("empty", ""),
    ("320 characters", ("The quick brown fox jumps over the lazy dog 0123456789. " * 6)[:320]),
    ("escape-heavy", "{[~]}\\^|\u20ac" * 8),
    ("escapes in long text", ("price {5\u20ac} [ok] " * 20)[:300]),
    ("default table", "@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00c7\n\u00d8\u00f8\r"
                      "\u00c5\u00e5\u0394_\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e"
                      "\u00c6\u00e6\u00df\u00c9 !\"#\u00a4%&'()*+,-./\u00bf\u00e0\u00fc"),
    ("100 UCS-2", "\u4e2d\u6587" * 50),
    ("Cyrillic", "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!"),
    ("emoji", "ok \U0001F600\U0001F680 \U00010000 done"),
    ("emoji at the piece border", "\u4e2d" * 69 + "\U0001F600" + "\u4e2d" * 5),
    ("many emoji", "\U0001F600" * 75),
]

# Pieces sent for a text, where it takes more than one.
PIECES = {"320 characters": 2, "escapes in long text": 3, "100 UCS-2": 2,
          "emoji at the piece border": 2, "many emoji": 3}

NUMBERS = ["+886912345678", "0912345678", "+4917212220", "12345"]


@unittest.skipIf(gammu is None, "python3-gammu is not installed (scripts/deps.sh test installs it)")
@unittest.skipUnless(DRIVER and os.access(DRIVER, os.X_OK),
                     "SMS_CODEC_DRIVER does not name the codec's test driver (CTest sets it)")
class SmsCodecPeer(unittest.TestCase):
    def setUp(self):
        self.driver = Driver(DRIVER)

    def tearDown(self):
        self.driver.close()

    def test_submit_decoded_by_gammu(self):
        for name, text in TEXTS:
            for number in NUMBERS:
                with self.subTest(text=name, number=number):
                    pieces = self.driver.submit(number, text)
                    self.assertIsInstance(pieces, list)
                    self.assertEqual(len(pieces), PIECES.get(name, 1))
                    joined = ""
                    for pdu, cmgs in pieces:
                        data = bytes.fromhex(pdu)
                        self.assertEqual(cmgs, len(data) - 1)
                        d = gammu.DecodePDU(data, SMSC=True)
                        self.assertEqual(d["Type"], "Submit")
                        self.assertEqual(d["Number"], number)
                        self.assertEqual(d["UDH"]["Type"], "NoUDH")
                        piece = d["Text"]
                        if d["Coding"] == "Default_No_Compression" and EXTENSION & set(piece):
                            # gammu's junk after extension characters (whatever
                            # its buffer held): cut to the septets the PDU
                            # announces.
                            piece = self.cut_to_septets(piece, data)
                        self.assertNotIn("\ufffd", piece, "a surrogate pair split")
                        joined += piece
                    self.assertEqual(joined, text)
                    ucs2 = any(c not in DEFAULT_SET for c in text)
                    for pdu, _ in pieces:
                        d = gammu.DecodePDU(bytes.fromhex(pdu), SMSC=True)
                        self.assertEqual(d["Coding"],
                                         "Unicode_No_Compression" if ucs2
                                         else "Default_No_Compression")

    @staticmethod
    def cut_to_septets(text, data):
        """The start of gammu's text that fills the septet count of our
        SMS-SUBMIT (empty service centre, no validity but the relative one)."""
        udl_at = 5 + (data[3] + 1) // 2 + 3
        septets = data[udl_at]
        count, out = 0, ""
        for c in text:
            need = 2 if c in EXTENSION else 1
            if count + need > septets:
                break
            count += need
            out += c
        return out

    def test_gammu_deliver_parsed(self):
        for name, text in TEXTS:
            if not text:
                continue
            for unicode in (False, True):
                if not unicode and any(c not in DEFAULT_SET for c in text):
                    continue
                with self.subTest(text=name, unicode=unicode):
                    joined = ""
                    for pdu in gammu_deliver_pdus("+886912345678", text, unicode):
                        got = self.driver.deliver(pdu)
                        self.assertIsInstance(got, tuple, pdu.hex())
                        sender, stamp, piece = got
                        self.assertEqual(sender, "+886912345678")
                        self.assertEqual(stamp, "2021/03/04 05:06:07")
                        joined += piece
                    # gammu's encoder writes U+0001 for "~" in UCS-2.
                    self.assertEqual(joined, text.replace("~", "\x01") if unicode else text)

    def corruption_sources(self):
        pdus = []
        for _, text in TEXTS[:4] + TEXTS[6:9]:
            if text:
                unicode = any(c not in DEFAULT_SET for c in text)
                pdus += gammu_deliver_pdus("+886912345678", text, unicode)[:1]
        if os.path.exists(VECTORS):
            with open(VECTORS, encoding="utf-8") as f:
                for line in f:
                    cols = line.rstrip("\n").split("\t")
                    if cols[0] == "DELIVER":
                        pdus.append(bytes.fromhex(cols[2]))
        return pdus

    def test_accepted_corruptions_read_as_gammu_reads_them(self):
        """Octets replaced one at a time: where the codec still accepts the
        PDU and gammu decodes it as text in the same coding, both read the
        same sender and text."""
        rng = random.Random(19)
        compared = refused = 0
        for pdu in self.corruption_sources():
            for k in range(len(pdu)):
                for v in {pdu[k] ^ 0x01, pdu[k] ^ 0x40, rng.randrange(256)} - {pdu[k]}:
                    bad = pdu[:k] + bytes([v]) + pdu[k + 1:]
                    got = self.driver.deliver(bad)
                    if isinstance(got, int):
                        refused += 1
                        continue
                    try:
                        d = gammu.DecodePDU(bad, SMSC=True)
                    except Exception:  # gammu refuses what the codec took
                        continue
                    if d["Type"] != "Deliver" or d["Coding"] not in (
                            "Default_No_Compression", "Unicode_No_Compression"):
                        continue
                    sender, _, text = got
                    theirs = d["Text"]
                    if d["Coding"] == "Default_No_Compression" and (
                            EXTENSION & set(theirs) or set(theirs) - DEFAULT_SET):
                        # gammu's extension-character fault; an escape before
                        # a septet without extension character (gammu reads
                        # a character of its own, the codec the default one)
                        continue
                    if d["Coding"] == "Unicode_No_Compression" and "~" in text:
                        continue  # gammu writes and reads "~" wrongly in UCS-2
                    if "\ufffd" in text or got[2] == "Unsupport!":
                        continue  # lone surrogates, codings without text
                    if not sender.lstrip("+").isdigit() or d["Number"] != sender:
                        continue  # alphanumeric senders are rendered differently
                    with self.subTest(pdu=bad.hex().upper()):
                        self.assertEqual(text, theirs)
                    compared += 1
        print("corruptions: %d refused, %d accepted and compared with gammu" % (refused, compared),
              file=sys.stderr)
        self.assertGreater(compared, 100)
        self.assertGreater(refused, 100)


DEFAULT_SET = set("@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00c7\n\u00d8\u00f8\r\u00c5\u00e5"
                  "\u0394_\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e\u00c6\u00e6"
                  "\u00df\u00c9 !\"#\u00a4%&'()*+,-./0123456789:;<=>?\u00a1ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                  "\u00c4\u00d6\u00d1\u00dc\u00a7\u00bfabcdefghijklmnopqrstuvwxyz\u00e4\u00f6\u00f1"
                  "\u00fc\u00e0") | (EXTENSION - {"\f"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
