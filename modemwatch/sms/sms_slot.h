// One 3G slot's SMS side as the store and remote management share it: the
// table of received messages, the configuration keys, and the small helpers
// (log, keys, files, numbers, the "sms_server" runs). The store fills the
// table; remote management reads it and never calls into the store.
//
// Everything here runs on the daemon's single thread.
#ifndef QUILLON_MODEMWATCH_SMS_SLOT_H
#define QUILLON_MODEMWATCH_SMS_SLOT_H

#include <cstddef>
#include <cstdint>

#include "sms_codec.h"

// ---- configuration database keys (i = 3G slot) ----
constexpr unsigned kKeySmsImsi = 0x001E24C0;      // + i, 32-byte string
constexpr unsigned kKeySmsReadState = 0x001E25A0; // + 16k + i, k 0..3
constexpr unsigned kKeyDialNumber = 0x001E2050;   // + i, string
constexpr unsigned kKeySmsCount = 0x801E2401;     // + i
constexpr unsigned kKeySmsCapacity = 0x801E2601;  // + i
constexpr unsigned kKeySmsUnread = 0x801E2501;    // + i
constexpr unsigned kKeySmsFull = 0x801E2C10;      // + i
constexpr unsigned kKeySmsOutText = 0x801E2801;   // + i, string
constexpr unsigned kKeySmsOutTo = 0x801E2701;     // + i, string
constexpr unsigned kKeyRemoteOn = 0x001E2540;
constexpr unsigned kKeyRemoteDeleteAfter = 0x001E2541;
constexpr unsigned kKeyRemoteDeleteRead = 0x001E2591;

constexpr size_t kSmsOutTextSize = 8192; // the outgoing text as the send service reads it

// The slot's table (free records: status -1).
extern SmsRecord sms_table[kSmsRecords];

// ---- small shared helpers ----
void sms_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes an integer key only when it does not already hold value (settings
// live in flash: an idle turn writes nothing).
void sms_set_int(unsigned key, int value);
// Writes a string key (cut to size bytes with its NUL).
void sms_set_str(unsigned key, const char *text, size_t size);
// "/var/sms_%d/<name>" below the root prefix into out. 0 or -1.
[[nodiscard]] int sms_file_path(int i, const char *name, char *out, size_t size);
// True when the file exists below the root prefix (a link counts as there).
[[nodiscard]] bool sms_file_exists(const char *abs_path);
// A phone number that may go to a modem or an outside command: 1 to 31 of
// the characters 0-9, "+", "*", "#".
[[nodiscard]] bool sms_number_ok(const char *number);
// True for a CDMA2000 card: ids 19D2:FFED or 1C9E:9E00, or the slot's dial
// number exactly "#777".
[[nodiscard]] bool sms_is_cdma(int i, uint32_t vendor, uint32_t product);
// Runs "sms_server <i> send" or "sms_server <i> delete <index>".
void sms_server_send(int i);
void sms_server_delete(int i, int index);
// Makes sure the slot's SMS directory "/var/sms_%d" exists. 0 or -1.
int sms_make_dir(int i);

#endif
