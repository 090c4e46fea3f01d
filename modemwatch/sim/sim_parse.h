// Pure parsers of the modem's SIM and PIN answers: PIN status (+CPIN,
// $$CHV1, +CAD, *SKT*PIN), the PIN entry answer of $$CHV1, radio function
// and mode numbers (CFUN, CRM), and the PIN text of the diagnostic PIN
// frames. No I/O: each takes the text as received and gives plain values.
// The subscriber identity's parsers are in imsi_parse.h.
#ifndef QUILLON_MODEMWATCH_SIM_PARSE_H
#define QUILLON_MODEMWATCH_SIM_PARSE_H

#include <cstddef>

// What a SIM check decides, with the numbers the initialisation publishes.
constexpr int kSimUsable = 1;     // ready, no PIN needed
constexpr int kSimPinNeeded = 0;  // PIN (or PUK) needed
constexpr int kSimAbsent = -1;    // no SIM, or an error answer
constexpr int kSimUnknown = -99;  // an answer the rules do not decide
constexpr int kSimAskAgain = -2;  // "SIM busy" or "SIM not inserted": ask again later

// A PIN that may be sent to the modem: 4 to 8 ASCII digits, nothing else.
[[nodiscard]] bool pin_is_valid(const char *pin);

// The answer to "AT+CPIN?". strict selects the rules of the profile that
// asks through several vendor queries: a two-word state other than
// "SIM PIN", "SIM PUK" or one whose second word is "READY" is undecided.
// Gives kSimUsable, kSimPinNeeded, kSimAbsent (any other error answer),
// kSimAskAgain or kSimUnknown.
int parse_cpin_answer(const char *answer, bool strict);

// "$$CHV1: a,b,c,d": the four one-character flags after "CHV1:" and its
// blank (a '0' no SIM, b '1' blocked, d '0' no PIN needed). False unless all
// four comma-separated fields are there.
struct Chv1Flags {
    char sim;
    char blocked;
    char third;
    char pin;
};
[[nodiscard]] bool parse_chv1_flags(const char *answer, Chv1Flags *flags);

// The answer to "AT$$CHV1=<pin>": 1 when it begins (after blank lines and
// the command's echo) with "$$CHV1: 1", 0 when it begins with "$$CHV1:" and
// something else (the card turned the PIN down), -1 for anything else.
int chv1_entry_result(const char *answer);

// "AT+CAD?" answer, looked at after "CAD:" (the whole answer when it has
// no "CAD:"): a '0' gives kSimPinNeeded, else a '1' kSimUsable, else
// kSimUnknown.
int parse_cad_answer(const char *answer);

// "*SKT*PIN:<state>,<tries>": both numbers. False unless both are there.
[[nodiscard]] bool parse_skt_pin(const char *answer, int *state, int *tries);

// The number after tag ("CFUN:", "CRM:"), blanks skipped. False when the
// tag or the number is missing or the number does not fit an int.
[[nodiscard]] bool parse_number_after(const char *answer, const char *tag, int *value);

// The 16 hex characters of the diagnostic PIN frames: for each of 8
// positions the PIN digit's character code as two hex digits ("30" to
// "39"), then filler ("ff" or "00", two characters) after the PIN's end.
// Returns 0, or -1 (out "") for a PIN that is not valid or an out buffer
// smaller than 17 bytes.
int pin_frame_text(const char *pin, const char *filler, char *out, size_t size);

#endif
