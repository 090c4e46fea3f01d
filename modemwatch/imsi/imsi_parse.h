// Pure parsers of the subscriber identity the modem reports (CIMI, HSPN
// provider name). No I/O: each takes the text as received and gives plain
// values.
#ifndef QUILLON_MODEMWATCH_IMSI_PARSE_H
#define QUILLON_MODEMWATCH_IMSI_PARSE_H

#include <cstddef>

// IMSIs are 5 to 15 digits (MCC, MNC and the subscriber number).
constexpr size_t kImsiMinDigits = 5;
constexpr size_t kImsiMaxDigits = 15;
constexpr size_t kImsiSize = kImsiMaxDigits + 1;

// The answer to "AT+CIMI": with the echo "AT+CIMI" the digits from the
// first digit after it; without, the first run of digits starting within
// the first 60 characters. False for an "ERROR" answer, for fewer than 5
// characters after the echo, and for a run of digits outside 5-15; imsi is
// then "". size must hold the run and its NUL (kImsiSize is enough).
[[nodiscard]] bool parse_cimi_answer(const char *answer, char *imsi, size_t size);

// "AT*GW*UIM:HSPN?" answer: with "OK" and "HSPN::", the IMSI prefix of the
// provider named after it ("esia", "TELKOMFlex", "mobile-8", "INDOSAT");
// nullptr for any other answer.
const char *hspn_provider_imsi(const char *answer);

#endif
