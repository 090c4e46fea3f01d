// SMS remote management: commands an authorised sender gives by SMS
// (status, connect, disconnect, reconnect, reboot) and the SMS notifications
// of WAN state changes. Replies go out through the slot's outgoing SMS keys
// and "sms_server %d send".
#ifndef QUILLON_MODEMWATCH_SMS_REMOTE_H
#define QUILLON_MODEMWATCH_SMS_REMOTE_H

#include <cstddef>
#include <cstdint>

#include "sms_codec.h"

// ---- settings ----
constexpr unsigned kKeyRemotePassword = 0x001E2542;  // string, up to 63 characters
constexpr unsigned kKeyRemoteCmdStatus = 0x001E2543; // ..0x001E2547: status, connect,
                                                     // disconnect, reconnect, reboot
constexpr unsigned kKeyNotifyWanUp = 0x001E2548;     // ..0x001E254B: WAN up, WAN down,
                                                     // secondary up, secondary down
constexpr unsigned kKeyPhoneListOn = 0x001E254C;
constexpr unsigned kKeyPhoneNumber = 0x001E2550;     // + j, string, up to 31 characters
constexpr unsigned kKeyPhoneCommands = 0x001E2560;   // + j
constexpr unsigned kKeyPhoneNotify = 0x001E2570;     // + j
constexpr unsigned kKeyHandledMarks = 0x001E25E0;    // + i, the handled marks (below)
constexpr unsigned kKeyHandledLegacy = 0x001E2580;   // + n / 30, bit n % 30: read once
constexpr unsigned kKeyAnyNumber = 0x001E2590;
constexpr unsigned kKeyWanType = 0x00010003;
constexpr int kPhoneEntries = 16;

// ---- status keys ----
constexpr unsigned kKeyWanState = 0x80010007;
constexpr unsigned kKeyWanAddress = 0x80010002;
constexpr unsigned kKeySecWanState = 0x801E1200;
constexpr unsigned kKeyOperatorName = 0x801E1001;    // + i
constexpr unsigned kKeyRadioText = 0x801E3E01;       // + i
constexpr unsigned kKeyWanCommand = 0x801E2C04;

// ---- handled marks ----
// A message whose command was evaluated (accepted or not) is marked handled,
// and a marked message is never evaluated again. A mark is the fingerprint
// of one received message on one SIM (sms_mark_of); slot i keeps its marks
// in the setting kKeyHandledMarks + i: the byte 1 (the layout), then up to
// kHandledMarksMax fingerprints of 8 bytes, big-endian, oldest first. A
// full set drops its oldest mark of a message no longer in the slot's table
// (sms_table) to make room.
constexpr size_t kHandledMarksMax = 256;
constexpr uint8_t kHandledMarksLayout = 1;

// FNV-1a (64 bits) over the IMSI, the storage index (2 bytes, big-endian),
// the sender kind, sender, time stamp and text, each string with its NUL.
[[nodiscard]] uint64_t sms_mark_of(const char *imsi, const SmsRecord &rec);
// True when rec of slot i (on the SIM whose IMSI is stored for the slot) is
// marked.
[[nodiscard]] bool sms_handled(int i, const SmsRecord &rec);
// Marks rec of slot i unless it is marked already: true when this call
// marked it (its command may run now), false when it was marked before, by
// this daemon or another, or the mark could not be written. The test and
// the write run under one lock that every daemon takes.
[[nodiscard]] bool sms_claim(int i, const SmsRecord &rec);
// A slot without marks yet takes over the shared bitmap of earlier versions
// (kKeyHandledLegacy, indexes 0 to 119): every message of table whose index
// has its bit set is marked. Done once per slot; the bitmap is never written.
void sms_marks_adopt_legacy(int i, const SmsRecord *table);

// Evaluates the unread message rec of slot i (card ids for the status
// text): 1 when it carried an accepted command (which then ran), 0 when it
// was refused or already marked. The message is marked handled before its
// command runs, and deleted from the modem when a delete setting is on.
int sms_remote_evaluate(int i, uint32_t vendor, uint32_t product, const SmsRecord &rec);

// The status reply of slot i into out (cap bytes, NUL-terminated, cut to
// fit). Returns its length.
size_t sms_status_text(int i, uint32_t vendor, uint32_t product, char *out, size_t cap);

// The WAN state notifications of one SMS turn (remote management
// notification of the main loop).
void sms_remote_notify(int i);
// Forgets the remembered WAN states (as at daemon start).
void sms_remote_reset();

#endif
