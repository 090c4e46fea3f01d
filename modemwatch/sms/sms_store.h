// The SMS store of one 3G slot: the table of received messages mirrored in
// "/var/sms_%d/sms_info", the read-state words, the SMS turn of the main
// loop, and the services other programs ask for through request files in
// /tmp and SIGUSR2 (send, delete, AT request, read mark). The table, keys
// and helpers it shares with remote management are in sms_slot.h.
//
// Everything here runs on the daemon's single thread.
#ifndef QUILLON_MODEMWATCH_SMS_STORE_H
#define QUILLON_MODEMWATCH_SMS_STORE_H

#include <cstddef>
#include <cstdint>

#include "lib_at_daemon.h"
#include "sms_codec.h"
#include "sms_slot.h"

constexpr size_t kSmsOutToSize = 512;    // the outgoing recipients as the send service reads it
constexpr size_t kSmsListSize = 20480;   // answer buffer of a listing
constexpr size_t kAtRequestSize = 8364;  // "/tmp/atcmd_request"

// ---- the SMS turn and the services ----
// The check of the CPMS initial item: 1 when both numbers of "+CPMS:" were
// found and stored for slot i, else 0.
int sms_capacity_check(int i, const char *answer);
// The SMS turn of the main loop (SMS enabled).
void sms_check(int i);
// Work asked by SIGUSR2 (send or delete), run between two ticks.
void sms_signal_work(int i);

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
