// Pure parsers of the modem's SIM and PIN answers (see sim_parse.h).
#include "sim_parse.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\0' || c == '\r' || c == '\n'; }

const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        ++p;
    return p;
}

// Reads a non-negative decimal number at p (no sign). Returns the character
// after it, or nullptr when there is no digit or the number does not fit.
const char *read_number(const char *p, int *value)
{
    if (!is_digit(*p))
        return nullptr;
    int v = 0;
    while (is_digit(*p)) {
        const int d = *p - '0';
        if (v > (INT_MAX - d) / 10) // checked before it overflows: long is 32 bits on most routers
            return nullptr;
        v = v * 10 + d;
        ++p;
    }
    *value = v;
    return p;
}

// Up to max_words blank-separated words of the line at p, each cut to the
// size of its slot. Returns how many were read.
constexpr size_t kWordSize = 32;
int read_words(const char *p, char (*words)[kWordSize], int max_words)
{
    int n = 0;
    while (n < max_words) {
        p = skip_blanks(p);
        if (is_line_end(*p))
            break;
        size_t len = 0;
        while (!is_line_end(*p) && !is_blank(*p)) {
            if (len + 1 < kWordSize)
                words[n][len++] = *p;
            ++p;
        }
        words[n][len] = '\0';
        ++n;
    }
    return n;
}

// "+CME ERROR: 10" (SIM not inserted) and "+CME ERROR: 14" (SIM busy) are
// the numeric forms a card gives after "AT+CMEE=1".
bool cme_asks_again(const char *answer)
{
    if (strstr(answer, "+CME ERROR: SIM busy") != nullptr ||
        strstr(answer, "+CME ERROR: SIM not inserted") != nullptr)
        return true;
    int code = 0;
    return parse_number_after(answer, "+CME ERROR:", &code) && (code == 10 || code == 14);
}

} // namespace

bool pin_is_valid(const char *pin)
{
    if (pin == nullptr)
        return false;
    size_t n = 0;
    while (pin[n] != '\0') {
        if (!is_digit(pin[n]) || n == 8)
            return false;
        ++n;
    }
    return n >= 4;
}

int parse_cpin_answer(const char *answer, bool strict)
{
    if (answer == nullptr)
        return kSimUnknown;
    if (strstr(answer, "+CPIN:READY") != nullptr)
        return kSimUsable;
    if (strstr(answer, "+CPIN: SIM PIN") != nullptr)
        return kSimPinNeeded;
    const char *state = strstr(answer, "CPIN:");
    if (state != nullptr) {
        char words[2][kWordSize];
        const int n = read_words(state + 5, words, 2);
        const bool sim_lock = n == 2 && strcasecmp(words[0], "SIM") == 0 &&
                              (strcasecmp(words[1], "PIN") == 0 || strcasecmp(words[1], "PUK") == 0);
        if (sim_lock)
            return kSimPinNeeded;
        if (strict && n == 2)
            return strcmp(words[1], "READY") == 0 ? kSimUsable : kSimUnknown;
        if (n >= 1 && strstr(words[0], "READY") != nullptr)
            return kSimUsable;
        return kSimUnknown;
    }
    if (cme_asks_again(answer))
        return kSimAskAgain;
    if (strstr(answer, "+CME ERROR:") != nullptr || strstr(answer, "ERROR") != nullptr)
        return kSimAbsent;
    return kSimUnknown;
}

bool parse_chv1_flags(const char *answer, Chv1Flags *flags)
{
    const char *p = answer != nullptr ? strstr(answer, "CHV1:") : nullptr;
    if (p == nullptr)
        return false;
    p += 5;
    char f[4];
    for (int k = 0; k < 4; ++k) {
        p = skip_blanks(p);
        if (is_line_end(*p) || *p == ',')
            return false;
        f[k] = *p++;
        p = skip_blanks(p);
        if (k < 3) {
            if (*p != ',')
                return false;
            ++p;
        } else if (!is_line_end(*p) && *p != ',') {
            return false;
        }
    }
    *flags = Chv1Flags{f[0], f[1], f[2], f[3]};
    return true;
}

int chv1_entry_result(const char *answer)
{
    if (answer == nullptr)
        return -1;
    const char *p = answer;
    while (*p == '\r' || *p == '\n' || is_blank(*p))
        ++p;
    if (strncasecmp(p, "AT$$CHV1", 8) == 0) { // the echo of the command
        while (!is_line_end(*p))
            ++p;
        while (*p == '\r' || *p == '\n' || is_blank(*p))
            ++p;
    }
    if (strncmp(p, "$$CHV1: 1", 9) == 0)
        return 1;
    if (strncmp(p, "$$CHV1:", 7) == 0)
        return 0;
    return -1;
}

int parse_cad_answer(const char *answer)
{
    if (answer == nullptr)
        return kSimUnknown;
    const char *tail = strstr(answer, "CAD:");
    tail = tail != nullptr ? tail + 4 : answer;
    if (strchr(tail, '0') != nullptr)
        return kSimPinNeeded;
    if (strchr(tail, '1') != nullptr)
        return kSimUsable;
    return kSimUnknown;
}

bool parse_skt_pin(const char *answer, int *state, int *tries)
{
    const char *p = answer != nullptr ? strstr(answer, "*SKT*PIN:") : nullptr;
    if (p == nullptr)
        return false;
    int a = 0;
    int b = 0;
    p = read_number(skip_blanks(p + 9), &a);
    if (p == nullptr)
        return false;
    p = skip_blanks(p);
    if (*p != ',')
        return false;
    if (read_number(skip_blanks(p + 1), &b) == nullptr)
        return false;
    *state = a;
    *tries = b;
    return true;
}

bool parse_number_after(const char *answer, const char *tag, int *value)
{
    const char *p = answer != nullptr && tag != nullptr ? strstr(answer, tag) : nullptr;
    if (p == nullptr)
        return false;
    int v = 0;
    if (read_number(skip_blanks(p + strlen(tag)), &v) == nullptr)
        return false;
    *value = v;
    return true;
}

int pin_frame_text(const char *pin, const char *filler, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return -1;
    out[0] = '\0';
    if (size < 17 || !pin_is_valid(pin) || filler == nullptr || strlen(filler) != 2)
        return -1;
    static const char hex[] = "0123456789abcdef";
    const size_t len = strlen(pin);
    for (size_t k = 0; k < 8; ++k) {
        if (k < len) {
            const auto c = static_cast<unsigned char>(pin[k]);
            out[2 * k] = hex[c >> 4];
            out[2 * k + 1] = hex[c & 0xF];
        } else {
            out[2 * k] = filler[0];
            out[2 * k + 1] = filler[1];
        }
    }
    out[16] = '\0';
    return 0;
}
