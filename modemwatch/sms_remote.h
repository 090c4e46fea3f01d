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
constexpr unsigned kKeyHandled = 0x001E2580;         // + n / 30, bit n % 30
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

// The handled-message bitmap: message index n (0..119) is bit n % 30 of
// the word at kKeyHandled + n / 30. Larger indexes are never handled.
[[nodiscard]] bool sms_handled(int index);
void sms_mark_handled(int index);
void sms_unmark_handled(int index);
void sms_handled_clear();

// Evaluates the unread message rec of slot i (card ids for the status
// text): 1 when it carried an accepted command (which then ran), 0 when it
// was refused. The message is marked handled before its command runs, and
// deleted from the modem when a delete setting is on.
int sms_remote_evaluate(int i, uint32_t vendor, uint32_t product, const SmsRecord &rec);

// The status reply of slot i into out (cap bytes, NUL-terminated, cut to
// fit). Returns its length.
size_t sms_status_text(int i, uint32_t vendor, uint32_t product, char *out, size_t cap);

// The WAN state notifications of one SMS turn: sms_remote_notify
// (lib_at_daemon.h).
// Forgets the remembered WAN states (as at daemon start).
void sms_remote_reset();

#endif
