#!/usr/bin/python3
"""System tests of the real modemwatch daemon's SMS side against the fake
modem: the SMS turn (sms_info, counts, read state across a restart), a
remote command run exactly once, and the send service driven by a request
file and SIGUSR2 as the outside SMS sender drives it.

Same environment and set-up as test_modemwatch.py (run inside unshare --ipc).
"""

import os
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_modemwatch import ORDER, Daemon, setUpModule  # noqa: E402,F401

SMS_ENABLED = 0x001E24A1
REMOTE_ON, PASSWORD, CMD_REBOOT = 0x001E2540, 0x001E2542, 0x001E2547
PHONE_LIST_ON, PHONE_NUMBER, PHONE_COMMANDS = 0x001E254C, 0x001E2550, 0x001E2560
HANDLED_MARKS = 0x001E25E0
SMS_COUNT, SMS_UNREAD, READ_STATE = 0x801E2401, 0x801E2501, 0x001E25A0
OUT_TEXT, OUT_TO, SEND_STATUS = 0x801E2801, 0x801E2701, 0x801E2C20
RECORD_SIZE, RECORDS = 1712, 120


def address(number):
    digits = number.lstrip("+")
    swapped = digits + ("F" if len(digits) % 2 else "")
    swapped = "".join(swapped[k + 1] + swapped[k] for k in range(0, len(swapped), 2))
    return "%02X%s%s" % (len(digits), "91" if number.startswith("+") else "81", swapped)


def pack7(text):
    """GSM 03.40 packing of plain ASCII letters, digits and blanks."""
    out, acc, bits = [], 0, 0
    for c in text:
        acc |= ord(c) << bits
        bits += 7
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def name_address(name):
    """Originator field of a sender name (type of number alphanumeric)."""
    return "%02XD0%s" % ((len(name) * 7 + 3) // 4, pack7(name).hex().upper())


def deliver(sender, text, name=False):
    return ("0004" + (name_address(sender) if name else address(sender)) + "0000"
            + "42605121436500" + "%02X" % len(text) + pack7(text).hex().upper())


def listing(messages, stat):
    out = "\r\n"
    for message in messages:
        index, sender, text = message[:3]
        pdu = deliver(sender, text, *message[3:])
        out += "+CMGL: %d,%d,,%d\r\n%s\r\n" % (index, stat, len(pdu) // 2 - 1, pdu)
    return out + "\r\nOK\r\n"


class SmsSide(Daemon):
    def answers(self, read, unread):
        return {"AT+CMGL=1": listing(read, 1), "AT+CMGL=0": listing(unread, 0)}

    def sms_info(self):
        try:
            with open(os.path.join(self.root, "var/sms_0/sms_info"), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        if len(data) != RECORD_SIZE * RECORDS:
            return None
        out = {}
        for k in range(RECORDS):
            rec = data[k * RECORD_SIZE:(k + 1) * RECORD_SIZE]
            index, status = struct.unpack_from(ORDER + "Hxxi", rec)
            if status != -1:
                text = rec[8 + 32 + 71:].split(b"\0")[0].decode()
                out[index] = (status, text)
        return out

    def reboots(self):
        try:
            with open(os.path.join(self.root, "commands.log")) as f:
                return f.read().count("reboot")
        except FileNotFoundError:
            return 0

    def turns(self):
        return self.commands().count("AT+CMGL=0\\r")

    def test_turn_store_read_state_and_a_remote_command_once(self):
        read = [(0, "+886912345678", "hello there")]
        unread = [(1, "+4911", "pw reboot"), (2, "+4922", "see you")]
        self.start_modem(0x12D1, 0x1001, answers=self.answers(read, unread), cpms=[3, 30])
        self.configure(0x12D1, 0x1001)
        self.set_keys({SMS_ENABLED: 1, REMOTE_ON: 1, PASSWORD: "pw", CMD_REBOOT: 1})
        pid = self.start_daemon()
        self.wait_for(lambda: self.read_int(SMS_UNREAD) == 2, "the unread count")
        info = self.sms_info()
        self.assertEqual(info, {0: (1, "hello there"), 1: (0, "pw reboot"), 2: (0, "see you")})
        self.assertEqual(self.read_int(SMS_COUNT), 3)
        self.assertEqual(self.read_int(READ_STATE), (1 << 1) | (1 << 2))
        self.wait_for(self.reboots, "the reboot command")
        # Later turns list the same message again: it never runs twice.
        seen = self.turns()
        self.wait_for(lambda: self.turns() >= seen + 2, "two more SMS turns")
        self.assertEqual(self.reboots(), 1)
        self.terminate(pid)

        # Restarted: the card now reports every message read; the read state
        # and the handled mark come from the database.
        self.modem.set(answers={"AT+CMGL=1": listing(read + unread, 1),
                                "AT+CMGL=0": listing([], 0)})
        pid = self.start_daemon()
        self.wait_for(lambda: self.sms_info() is not None and len(self.sms_info()) == 3,
                      "sms_info after the restart")
        self.wait_for(lambda: self.read_int(SMS_UNREAD) == 2, "the unread count after the restart")
        self.assertEqual(self.sms_info()[2], (0, "see you"))
        seen = self.turns()
        self.wait_for(lambda: self.turns() >= seen + 2, "two more SMS turns")
        self.assertEqual(self.reboots(), 1)
        self.terminate(pid)

    def test_phone_list_command_at_a_high_index_once_and_a_sender_name_refused(self):
        # No password: only a listed number may command. A sender name that
        # spells the listed number is not that number.
        unread = [(200, "+4911", "reboot"), (3, "+4911", "reboot", True)]
        self.start_modem(0x12D1, 0x1001, answers=self.answers([], unread), cpms=[2, 30])
        self.configure(0x12D1, 0x1001)
        self.set_keys({SMS_ENABLED: 1, REMOTE_ON: 1, CMD_REBOOT: 1, PHONE_LIST_ON: 1,
                       PHONE_NUMBER: "+4911", PHONE_COMMANDS: 1})
        pid = self.start_daemon()
        self.wait_for(lambda: self.read_int(SMS_UNREAD) == 2, "the unread count")
        self.wait_for(self.reboots, "the reboot command")
        seen = self.turns()
        self.wait_for(lambda: self.turns() >= seen + 3, "three more SMS turns")
        self.assertEqual(self.reboots(), 1)
        # Both messages are marked on slot 0, each once.
        marks = self.read_key(HANDLED_MARKS)
        self.assertEqual((marks[:1], len(marks)), (b"\x01", 1 + 2 * 8))
        self.terminate(pid)

    def send(self, text, recipients):
        """Sends text through the daemon's send service as the outside SMS
        sender does; returns the PDUs the modem received, in order."""
        self.start_modem(0x12D1, 0x1001)
        self.configure(0x12D1, 0x1001)
        self.set_keys({OUT_TEXT: text, OUT_TO: recipients})
        pid = self.start_daemon()
        self.wait_ready()
        with open(os.path.join(self.root, "tmp/sms_send"), "w") as f:
            f.write("%d\n" % self.U)
        os.kill(pid, signal.SIGUSR2)
        result = os.path.join(self.root, "var/sms_0/err_msg_from_modemwatch")
        self.wait_for(lambda: os.path.exists(result), "the send result")
        with open(result) as f:
            self.assertEqual(f.read(), "0\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "tmp/sms_send")))
        self.assertEqual(self.read_int(SEND_STATUS), 1)
        payloads = [c[:-len("\\x1a")] for c in self.commands() if c.endswith("\\x1a")]
        self.terminate(pid)
        return payloads

    def test_send_service_on_sigusr2(self):
        payloads = self.send("hello from the router", "+4911;+4922;")
        self.assertEqual(len(payloads), 2, self.commands())
        for payload, number in zip(payloads, ("+4911", "+4922")):
            self.assertTrue(payload.startswith("001100" + address(number) + "0000FF15"), payload)
            self.assertTrue(payload.endswith(pack7("hello from the router").hex().upper()))

    def test_sent_pieces_decode_in_gammu(self):
        # The PDUs as the modem received them, read by a decoder nobody here
        # wrote: long 7-bit text in pieces of 160, UCS-2 with an emoji in
        # pieces of at most 70 units that never split its surrogate pair.
        try:
            import gammu
        except ImportError:
            self.skipTest("python3-gammu is not installed")
        cases = [
            ("320 GSM characters", "".join(chr(ord("a") + k % 26) for k in range(320)), 2),
            ("100 UCS-2 characters", "\u4f60\u597d" * 49 + "\U0001F600", 2),
        ]
        seen = 0  # the transcript runs on across the cases
        for name, text, pieces in cases:
            with self.subTest(name):
                if self.modem:
                    self.modem.stop()
                payloads = self.send(text, "+886912345678")[seen:]
                seen += len(payloads)
                self.assertEqual(len(payloads), pieces, self.commands())
                joined = ""
                for payload in payloads:
                    d = gammu.DecodePDU(bytes.fromhex(payload), SMSC=True)
                    self.assertEqual(d["Type"], "Submit")
                    self.assertEqual(d["Number"], "+886912345678")
                    self.assertNotIn("\ufffd", d["Text"], "a surrogate pair split")
                    joined += d["Text"]
                self.assertEqual(joined, text)

if __name__ == "__main__":
    unittest.main()
