// The SMS store of one 3G slot: the table of received messages mirrored in
// "/var/sms_%d/sms_info", the read-state words, the SMS turn of the main
// loop, and the services other programs ask for through request files in
// /tmp and SIGUSR2 (send, delete, AT request, read mark).
//
// Everything here runs on the daemon's single thread.
#ifndef QUILLON_MODEMWATCH_SMS_STORE_H
#define QUILLON_MODEMWATCH_SMS_STORE_H

#include <cstddef>
#include <cstdint>

#include "lib_at_daemon.h"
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
constexpr size_t kSmsOutToSize = 512;    // the outgoing recipients as the send service reads it
constexpr size_t kSmsListSize = 20480;   // answer buffer of a listing
constexpr size_t kAtRequestSize = 8364;  // "/tmp/atcmd_request"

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

// ---- the SMS turn and the services ----
// The hooks of the daemon frame (lib_at_daemon.h) live here:
// sms_capacity_check, sms_make_dir, sms_check and sms_signal_work.

// Parses a 3GPP listing answer (n bytes) into free records of table: each
// "+CMGL:" entry alone, an entry that fails to parse skipped. Returns the
// number of entries taken, or -1 when the answer does not end a listing
// ("OK" missing), in which case the table is unchanged.
[[nodiscard]] int sms_parse_listing(const char *answer, size_t n, SmsRecord *table);

// The indexes of a CDMA2000 "AT^HCMGL" listing answer (n bytes): for each
// "^HCMGL:" the decimal number (0 to 65535, blanks before it) that a comma
// follows; other entries are skipped. At most max go into indexes. Returns
// the count.
[[nodiscard]] int sms_parse_hcmgl_indexes(const char *answer, size_t n, int *indexes, int max);

// The answer to the CPMS command: after "+CPMS:" the first number (blanks
// before it) and the number after the next comma, each 0 to 2^31 - 1. False
// unless both are there. (sms_capacity_check writes them.)
[[nodiscard]] bool sms_parse_cpms(const char *answer, int *used, int *total);

// The decimal number (0 to 65535, blanks before it, blanks and a line end
// after it) of a request file's n bytes of text.
[[nodiscard]] bool sms_parse_request_number(const char *text, size_t n, int *value);

// Validates the AT request record in rec (kAtRequestSize bytes) against the
// daemon's AT device: true when its device path equals at_device and its
// command is one printable line ending in CR; seconds and microseconds get
// the bounded time-out.
[[nodiscard]] bool sms_at_request_ok(const unsigned char *rec, const char *at_device,
                                     long *seconds, long *microseconds);

// ---- tests ----
// The send retry counter (one per daemon, kept between sends).
[[nodiscard]] int sms_send_retries();
void sms_reset_for_tests();

#endif
