// SMS codec: GSM 03.38 alphabet, GSM 03.40 PDUs, UTF-8 and UTF-16.
#include "sms_codec.h"

#include <cstdio>
#include <cstring>

#include "fixed_str.h"
#include "hex.h"

// ---- the store table ----

void sms_table_clear(SmsRecord *table)
{
    for (int k = 0; k < kSmsRecords; ++k) {
        std::memset(&table[k], 0, sizeof table[k]);
        table[k].status = -1;
    }
}

int sms_table_free_slot(const SmsRecord *table)
{
    for (int k = 0; k < kSmsRecords; ++k)
        if (table[k].status == -1)
            return k;
    return -1;
}

// ---- GSM 03.38 alphabet ----

const uint16_t kGsmDefault[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, // @ £ $ ¥ è é ù ì
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5, // ò Ç LF Ø ø CR Å å
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, // Δ _ Φ Γ Λ Ω Π Ψ
    0x03A3, 0x0398, 0x039E, 0x0000, 0x00C6, 0x00E6, 0x00DF, 0x00C9, // Σ Θ Ξ ESC Æ æ ß É
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027, // space ! " # ¤ % & '
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // ¡ A..
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, // ..Z Ä Ö Ñ Ü §
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // ¿ a..
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0, // ..z ä ö ñ ü à
};

namespace {

// The extension characters sent in 7-bit coding, with their septets.
struct EscapedChar {
    uint16_t code_point;
    uint8_t septet;
};
constexpr EscapedChar kEscapedChars[] = {
    {'[', 60}, {'\\', 47}, {']', 62}, {'^', 20}, {'{', 40},
    {'|', 64}, {'}', 41},  {'~', 61}, {0x20AC, 101},
};

// Septet of a code point in the default table (first match), or -1.
int default_septet(uint16_t cp)
{
    if (cp == 0)
        return -1;
    for (int s = 0; s < 128; ++s)
        if (kGsmDefault[s] == cp)
            return s;
    return -1;
}

int escaped_septet(uint16_t cp)
{
    for (const EscapedChar &e : kEscapedChars)
        if (e.code_point == cp)
            return e.septet;
    return -1;
}

// Septet lookup by code point below U+0100 (-1 where none), built once from
// the table; the Greek capitals are looked up in the table itself.
struct Latin1Septets {
    int16_t septet[256];
    Latin1Septets()
    {
        for (int cp = 0; cp < 256; ++cp)
            septet[cp] = static_cast<int16_t>(default_septet(static_cast<uint16_t>(cp)));
    }
};

int septet_of(uint16_t cp)
{
    static const Latin1Septets latin1;
    if (cp < 256)
        return latin1.septet[cp];
    return default_septet(cp);
}

// Appends code point cp as UTF-8 to out (cap bytes, one kept for the NUL).
bool put_utf8(uint32_t cp, char *out, size_t cap, size_t *len)
{
    char b[4];
    size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | (cp >> 18));
        b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    if (*len + n >= cap)
        return false;
    std::memcpy(out + *len, b, n);
    *len += n;
    return true;
}

} // namespace

const uint16_t kGsmExtension[128] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x000C, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, // 10 form feed
    0x0000, 0x0000, 0x0000, 0x0000, 0x005E, 0x0000, 0x0000, 0x0000, // 20 ^
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x007B, 0x007D, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x005C, // 40 { 41 } 47 backslash
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x005B, 0x007E, 0x005D, 0x0000, // 60 [ 61 ~ 62 ]
    0x007C, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, // 64 |
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x20AC, 0x0000, 0x0000, // 101 euro sign
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
};

int gsm7_sendable(const uint16_t *text, size_t n)
{
    for (size_t k = 0; k < n; ++k)
        if (septet_of(text[k]) < 0 && escaped_septet(text[k]) < 0)
            return 0;
    return 1;
}

int text_to_septets(const uint16_t *text, size_t n, uint8_t *septets, size_t cap)
{
    size_t count = 0;
    for (size_t k = 0; k < n && text[k] != 0; ++k) {
        int s = septet_of(text[k]);
        if (s >= 0) {
            if (count + 1 > cap)
                return kSmsTooLong;
            septets[count++] = static_cast<uint8_t>(s);
            continue;
        }
        s = escaped_septet(text[k]);
        if (s < 0)
            continue; // not in either table: dropped
        if (count + 2 > cap)
            return kSmsTooLong;
        septets[count++] = kGsmEscape;
        septets[count++] = static_cast<uint8_t>(s);
    }
    return static_cast<int>(count);
}

size_t pack_septets(const uint8_t *septets, size_t n, uint8_t *octets)
{
    size_t size = n - n / 8;
    std::memset(octets, 0, size);
    for (size_t k = 0; k < n; ++k) {
        size_t bit = 7 * k;
        unsigned v = septets[k] & 0x7Fu;
        octets[bit / 8] |= static_cast<uint8_t>(v << (bit % 8));
        if (bit % 8 > 1)
            octets[bit / 8 + 1] |= static_cast<uint8_t>(v >> (8 - bit % 8));
    }
    return size;
}

int unpack_septet(const uint8_t *octets, size_t size, size_t k)
{
    size_t bit = 7 * k;
    size_t at = bit / 8;
    unsigned shift = bit % 8;
    if (at >= size)
        return -1;
    unsigned v = octets[at] >> shift;
    if (shift > 1) {
        if (at + 1 >= size)
            return -1;
        v |= static_cast<unsigned>(octets[at + 1]) << (8 - shift);
    }
    return static_cast<int>(v & 0x7F);
}

int septets_to_utf8(const uint8_t *septets, size_t n, char *out, size_t cap)
{
    if (cap == 0)
        return -1;
    size_t len = 0;
    for (size_t k = 0; k < n; ++k) {
        uint8_t s = septets[k] & 0x7F;
        uint32_t cp;
        if (s == kGsmEscape) {
            if (k + 1 == n)
                break; // an escape with nothing after it
            uint8_t e = septets[++k] & 0x7F;
            cp = kGsmExtension[e];
            if (cp == 0) // no extension character: read the default one
                cp = e == kGsmEscape ? ' ' : kGsmDefault[e];
        } else {
            cp = kGsmDefault[s];
        }
        if (!put_utf8(cp, out, cap, &len)) {
            out[len] = '\0';
            return -1;
        }
    }
    out[len] = '\0';
    return static_cast<int>(len);
}

namespace {

// Decodes hex digits into octets; false on odd length or a non-hex digit.
bool hex_to_octets(const char *hex, size_t hex_len, uint8_t *octets, size_t cap, size_t *size)
{
    if (hex_len % 2 != 0 || hex_len / 2 > cap)
        return false;
    for (size_t k = 0; k < hex_len; k += 2) {
        int hi = hex_digit(hex[k]);
        int lo = hex_digit(hex[k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        octets[k / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *size = hex_len / 2;
    return true;
}

// Septets taken by header_octets octets of user data header and their fill
// bits.
size_t header_septets(size_t header_octets)
{
    return (header_octets * 8 + 6) / 7;
}

// Text of the 7-bit user data ud (size octets, septets septets in all) after
// header_octets of header.
int gsm7_text(const uint8_t *ud, size_t size, size_t septets, size_t header_octets, char *out,
              size_t cap)
{
    size_t skip = header_octets > 0 ? header_septets(header_octets) : 0;
    if (skip > septets || (septets * 7 + 7) / 8 > size)
        return kSmsMalformed;
    uint8_t unpacked[256];
    size_t n = septets - skip;
    if (n > sizeof unpacked)
        return kSmsMalformed;
    for (size_t k = 0; k < n; ++k) {
        int s = unpack_septet(ud, size, skip + k);
        if (s < 0)
            return kSmsMalformed;
        unpacked[k] = static_cast<uint8_t>(s);
    }
    return septets_to_utf8(unpacked, n, out, cap);
}

} // namespace

int gsm7_hex_to_text(const char *hex, size_t hex_len, size_t septets, size_t header_octets,
                     char *out, size_t cap)
{
    uint8_t ud[256];
    size_t size = 0;
    if (!hex_to_octets(hex, hex_len, ud, sizeof ud, &size))
        return kSmsMalformed;
    return gsm7_text(ud, size, septets, header_octets, out, cap);
}

// ---- UTF-8 and UTF-16 ----

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

} // namespace

UtfResult utf16_to_utf8(const uint16_t *src, size_t n, size_t *used, char *dst, size_t cap,
                        size_t *written, UtfMode mode)
{
    size_t k = 0;
    size_t len = 0;
    UtfResult result = kUtfOk;
    while (k < n) {
        uint32_t cp = src[k];
        size_t take = 1;
        if (high_surrogate(cp)) {
            if (k + 1 < n && low_surrogate(src[k + 1])) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (src[k + 1] - 0xDC00);
                take = 2;
            } else if (mode == kUtfStrict) {
                result = k + 1 < n ? kUtfSourceIllegal : kUtfSourceExhausted;
                break;
            } else {
                cp = kReplacement;
            }
        } else if (low_surrogate(cp)) {
            if (mode == kUtfStrict) {
                result = kUtfSourceIllegal;
                break;
            }
            cp = kReplacement;
        }
        // put_utf8 keeps one byte for a NUL; this target has no NUL.
        if (!put_utf8(cp, dst, cap + 1, &len)) {
            result = kUtfTargetExhausted;
            break;
        }
        k += take;
    }
    *used = k;
    *written = len;
    return result;
}

size_t utf8_char_length(const char *text, size_t n)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    if (n == 0)
        return 0;
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0; // overlong
        else if (c == 0xED)
            hi = 0x9F; // encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90; // overlong
        else if (c == 0xF4)
            hi = 0x8F; // beyond U+10FFFF
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t k = 2; k < len; ++k)
        if (s[k] < 0x80 || s[k] > 0xBF)
            return 0;
    return len;
}

UtfResult utf8_to_utf16(const char *src, size_t n, size_t *used, uint16_t *dst, size_t cap,
                        size_t *written)
{
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    size_t k = 0;
    size_t out = 0;
    UtfResult result = kUtfOk;
    while (k < n) {
        size_t len = utf8_char_length(src + k, n - k);
        if (len == 0) {
            // Cut short by the end of the source, or illegal.
            unsigned char c = s[k];
            size_t want = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            bool prefix_ok = want > n - k;
            for (size_t j = 1; prefix_ok && k + j < n; ++j)
                prefix_ok = s[k + j] >= 0x80 && s[k + j] <= 0xBF;
            result = want != 0 && prefix_ok ? kUtfSourceExhausted : kUtfSourceIllegal;
            break;
        }
        uint32_t cp;
        if (len == 1)
            cp = s[k];
        else if (len == 2)
            cp = (s[k] & 0x1Fu) << 6 | (s[k + 1] & 0x3Fu);
        else if (len == 3)
            cp = (s[k] & 0x0Fu) << 12 | (s[k + 1] & 0x3Fu) << 6 | (s[k + 2] & 0x3Fu);
        else
            cp = (s[k] & 0x07u) << 18 | (s[k + 1] & 0x3Fu) << 12 | (s[k + 2] & 0x3Fu) << 6 |
                 (s[k + 3] & 0x3Fu);
        size_t units = cp >= 0x10000 ? 2 : 1;
        if (out + units > cap) {
            result = kUtfTargetExhausted;
            break;
        }
        if (units == 2) {
            cp -= 0x10000;
            dst[out++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
            dst[out++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            dst[out++] = static_cast<uint16_t>(cp);
        }
        k += len;
    }
    *used = k;
    *written = out;
    return result;
}

int utf8_text_to_units(const char *text, uint16_t *units, size_t cap, size_t *count)
{
    size_t n = std::strlen(text);
    *count = 0;
    if (n > 0 && utf8_char_length(text, n) == 0)
        return kSmsBadFirstChar;
    size_t used = 0;
    size_t written = 0;
    UtfResult r = utf8_to_utf16(text, n, &used, units, cap, &written);
    if (r == kUtfTargetExhausted)
        return kSmsTooLong;
    if (r != kUtfOk)
        return kSmsBadChar;
    *count = written;
    return 0;
}

// ---- sending ----

size_t sms_piece_length(const uint16_t *text, size_t n, SmsCoding coding)
{
    if (coding == kSmsGsm7) {
        size_t septets = 0, k = 0;
        for (; k < n; ++k) {
            size_t cost = septet_of(text[k]) >= 0 ? 1 : escaped_septet(text[k]) >= 0 ? 2 : 0;
            if (septets + cost > kSmsSeptetsMax)
                break;
            septets += cost;
        }
        return k;
    }
    if (n <= kSmsUcs2UnitsMax)
        return n;
    if (high_surrogate(text[kSmsUcs2UnitsMax - 1]) && low_surrogate(text[kSmsUcs2UnitsMax]))
        return kSmsUcs2UnitsMax - 1;
    return kSmsUcs2UnitsMax;
}

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

void put_hex_octet(char *out, size_t *len, unsigned v)
{
    out[(*len)++] = kHexUpper[(v >> 4) & 0xF];
    out[(*len)++] = kHexUpper[v & 0xF];
}

} // namespace

int encode_address(const char *number, char *hex, size_t cap)
{
    char digits[21];
    size_t count = 0;
    const char *p = number;
    while (*p == ' ')
        ++p;
    unsigned type = 0x81;
    if (*p == '+') {
        type = 0x91;
        ++p;
    }
    for (; *p != '\0'; ++p) {
        if (*p == ' ')
            continue;
        if (!((*p >= '0' && *p <= '9') || *p == '*' || *p == '#'))
            return kSmsBadNumber;
        if (count == 20)
            return kSmsBadNumber;
        digits[count++] = *p;
    }
    if (count == 0)
        return kSmsBadNumber;
    size_t need = 4 + (count + 1) / 2 * 2;
    if (cap < need + 1)
        return kSmsBadNumber;
    auto nibble = [](char c) -> unsigned {
        return c == '*' ? 0xA : c == '#' ? 0xB : static_cast<unsigned>(c - '0');
    };
    size_t len = 0;
    put_hex_octet(hex, &len, static_cast<unsigned>(count));
    put_hex_octet(hex, &len, type);
    for (size_t k = 0; k < count; k += 2) {
        unsigned lo = nibble(digits[k]);
        unsigned hi = k + 1 < count ? nibble(digits[k + 1]) : 0xF;
        put_hex_octet(hex, &len, hi << 4 | lo);
    }
    hex[len] = '\0';
    return static_cast<int>(len);
}

int build_submit_pdu(const char *number, const uint16_t *text, size_t n, SmsCoding coding,
                     char *hex, size_t cap)
{
    char address[2 * 12 + 1];
    int address_len = encode_address(number, address, sizeof address);
    if (address_len < 0)
        return address_len;
    uint8_t septets[kSmsSeptetsMax];
    uint8_t octets[140];
    size_t ud_size;
    unsigned udl;
    if (coding == kSmsGsm7) {
        int count = text_to_septets(text, n, septets, sizeof septets);
        if (count < 0)
            return kSmsTooLong;
        ud_size = pack_septets(septets, static_cast<size_t>(count), octets);
        udl = static_cast<unsigned>(count);
    } else {
        if (n > kSmsUcs2UnitsMax)
            return kSmsTooLong;
        for (size_t k = 0; k < n; ++k) {
            octets[2 * k] = static_cast<uint8_t>(text[k] >> 8);
            octets[2 * k + 1] = static_cast<uint8_t>(text[k]);
        }
        ud_size = 2 * n;
        udl = static_cast<unsigned>(ud_size);
    }
    size_t need = 6 + static_cast<size_t>(address_len) + 8 + 2 * ud_size;
    if (cap < need + 1)
        return kSmsTooLong;
    size_t len = 0;
    put_hex_octet(hex, &len, 0x00); // the modem's service centre
    put_hex_octet(hex, &len, 0x11); // SMS-SUBMIT, relative validity period
    put_hex_octet(hex, &len, 0x00); // message reference
    std::memcpy(hex + len, address, static_cast<size_t>(address_len));
    len += static_cast<size_t>(address_len);
    put_hex_octet(hex, &len, 0x00); // protocol identifier
    put_hex_octet(hex, &len, coding == kSmsGsm7 ? 0x00 : 0x08);
    put_hex_octet(hex, &len, 0xFF); // validity
    put_hex_octet(hex, &len, udl);
    for (size_t k = 0; k < ud_size; ++k)
        put_hex_octet(hex, &len, octets[k]);
    hex[len] = '\0';
    return static_cast<int>(len);
}

int submit_cmgs_length(int hex_len)
{
    return (hex_len - 2) / 2;
}

int cdma_ucs2_payload(const char *text, uint8_t *out, size_t cap)
{
    uint16_t units[kSmsUcs2UnitsMax + 1];
    size_t count = 0;
    int r = utf8_text_to_units(text, units, sizeof units / sizeof units[0], &count);
    if (r == kSmsTooLong || (r == 0 && count * 4 > 283))
        return kSmsTooLong;
    if (r < 0)
        return r;
    if (2 * count > cap)
        return kSmsTooLong;
    for (size_t k = 0; k < count; ++k) {
        out[2 * k] = static_cast<uint8_t>(units[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(units[k]);
    }
    return static_cast<int>(2 * count);
}

int cdma_text_check(const char *text)
{
    return std::strlen(text) > 160 ? kSmsTooLong : 0;
}

// ---- receiving ----

namespace {

constexpr size_t kEntryMax = 512;
constexpr char kUnsupported[] = "Unsupport!";

enum Alphabet { kAlphaGsm7, kAlpha8bit, kAlphaUcs2, kAlphaNone };

// Alphabet of a data coding scheme (GSM 03.38 coding groups).
Alphabet dcs_alphabet(uint8_t dcs)
{
    unsigned group = dcs >> 4;
    if (group <= 0x7) { // general data coding, with or without automatic deletion
        if (dcs & 0x20)
            return kAlphaNone; // compressed
        switch ((dcs >> 2) & 3) {
        case 0: return kAlphaGsm7;
        case 1: return kAlpha8bit;
        case 2: return kAlphaUcs2;
        default: return kAlphaNone;
        }
    }
    if (group == 0xC || group == 0xD)
        return kAlphaGsm7; // message waiting, discard or store
    if (group == 0xE)
        return kAlphaUcs2; // message waiting, store, UCS-2
    if (group == 0xF)
        return (dcs & 0x04) ? kAlpha8bit : kAlphaGsm7;
    return kAlphaNone; // reserved groups
}

// Octet reader over one TPDU, refusing reads past its end.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t pos;
    bool get(uint8_t *v)
    {
        if (pos >= size)
            return false;
        *v = data[pos++];
        return true;
    }
    bool take(size_t n, const uint8_t **p)
    {
        if (n > size - pos)
            return false;
        *p = data + pos;
        pos += n;
        return true;
    }
};

// Reads an address field (length in semi-octets, type, value) into out.
bool read_address(Reader *r, char *out, size_t cap, uint8_t *type)
{
    uint8_t digits = 0;
    if (!r->get(&digits) || !r->get(type) || digits > 20)
        return false;
    const uint8_t *v = nullptr;
    size_t octets = (digits + 1u) / 2;
    if (!r->take(octets, &v))
        return false;
    if ((*type & 0x70) == 0x50) { // alphanumeric: 7-bit text
        uint8_t septets[24];
        size_t n = digits * 4u / 7;
        for (size_t k = 0; k < n; ++k) {
            int s = unpack_septet(v, octets, k);
            if (s < 0)
                return false;
            septets[k] = static_cast<uint8_t>(s);
        }
        return septets_to_utf8(septets, n, out, cap) >= 0;
    }
    static const char kNibble[] = "0123456789*#abc";
    size_t len = 0;
    if ((*type & 0x70) == 0x10)
        out[len++] = '+';
    for (size_t k = 0; k < digits; ++k) {
        unsigned d = k % 2 == 0 ? v[k / 2] & 0xF : v[k / 2] >> 4;
        if (d == 0xF || len + 1 >= cap)
            return false; // F is only a filler after the last digit
        out[len++] = kNibble[d];
    }
    out[len] = '\0';
    return true;
}

// Service centre time stamp: six swapped BCD octets (and the zone, unused).
bool read_time_stamp(Reader *r, char *out, size_t cap)
{
    const uint8_t *t = nullptr;
    if (!r->take(7, &t))
        return false;
    int v[6];
    for (int k = 0; k < 6; ++k) {
        unsigned lo = t[k] & 0xF, hi = t[k] >> 4;
        if (lo > 9 || hi > 9)
            return false;
        v[k] = static_cast<int>(lo * 10 + hi);
    }
    int n = std::snprintf(out, cap, "20%02d/%02d/%02d %02d:%02d:%02d", v[0], v[1], v[2], v[3],
                          v[4], v[5]);
    return n > 0 && static_cast<size_t>(n) < cap;
}

// Walks the information elements of a user data header; notes a
// concatenation element. False when an element runs past the header.
bool read_header(const uint8_t *h, size_t size, SmsPdu *pdu)
{
    size_t k = 0;
    while (k < size) {
        if (size - k < 2)
            return false;
        uint8_t iei = h[k], iel = h[k + 1];
        if (iel > size - k - 2)
            return false;
        const uint8_t *d = h + k + 2;
        if (iei == 0x00 && iel == 3) {
            pdu->concat_ref = d[0];
            pdu->concat_total = d[1];
            pdu->concat_seq = d[2];
        } else if (iei == 0x08 && iel == 4) {
            pdu->concat_ref = d[0] << 8 | d[1];
            pdu->concat_total = d[2];
            pdu->concat_seq = d[3];
        }
        k += 2u + iel;
    }
    return true;
}

} // namespace

int decode_pdu(const char *hex, size_t hex_len, int tpdu_length, SmsPdu *pdu)
{
    std::memset(pdu, 0, sizeof *pdu);
    pdu->concat_ref = -1;
    uint8_t octets[kEntryMax / 2];
    size_t size = 0;
    if (!hex_to_octets(hex, hex_len, octets, sizeof octets, &size) || size == 0)
        return kSmsMalformed;
    size_t start = 1u + octets[0]; // service centre field
    if (octets[0] > 11 || start > size)
        return kSmsMalformed;
    size_t end = size;
    if (tpdu_length >= 0) {
        if (static_cast<size_t>(tpdu_length) > size - start)
            return kSmsMalformed;
        end = start + static_cast<size_t>(tpdu_length);
        for (size_t k = end; k < size; ++k)
            if (octets[k] != 0xFF)
                return kSmsMalformed;
    }
    Reader r{octets, end, start};
    uint8_t fo = 0, skip = 0;
    if (!r.get(&fo))
        return kSmsMalformed;
    pdu->first_octet = fo;
    switch (fo & 0x03) {
    case 0:
        pdu->type = 0;
        break;
    case 1:
        pdu->type = 1;
        if (!r.get(&skip)) // message reference
            return kSmsMalformed;
        break;
    default:
        return kSmsMalformed; // status report or command
    }
    if (!read_address(&r, pdu->address, sizeof pdu->address, &pdu->address_type) ||
        !r.get(&pdu->pid) || !r.get(&pdu->dcs))
        return kSmsMalformed;
    const uint8_t *vp = nullptr;
    if (pdu->type == 0) {
        if (!read_time_stamp(&r, pdu->time_stamp, sizeof pdu->time_stamp))
            return kSmsMalformed;
    } else {
        unsigned vpf = (fo >> 3) & 3;
        if (!r.take(vpf == 0 ? 0 : vpf == 2 ? 1 : 7, &vp))
            return kSmsMalformed;
    }
    uint8_t udl = 0;
    if (!r.get(&udl))
        return kSmsMalformed;
    const uint8_t *ud = r.data + r.pos;
    size_t ud_size = r.size - r.pos;
    Alphabet alphabet = dcs_alphabet(pdu->dcs);
    size_t need = alphabet == kAlphaGsm7 ? (udl * 7u + 7) / 8 : udl;
    if (alphabet == kAlphaNone && ud_size == (udl * 7u + 7) / 8)
        need = ud_size; // unknown unit: either count may be meant
    if (ud_size != need || need > 140)
        return kSmsMalformed;
    size_t header_octets = 0;
    if (fo & 0x40) {
        if (ud_size == 0)
            return kSmsMalformed;
        header_octets = 1u + ud[0];
        size_t room = alphabet == kAlphaGsm7 ? udl : ud_size;
        size_t used = alphabet == kAlphaGsm7 ? header_septets(header_octets) : header_octets;
        if (header_octets > ud_size || used > room ||
            !read_header(ud + 1, header_octets - 1, pdu))
            return kSmsMalformed;
        pdu->has_header = 1;
    }
    if (alphabet == kAlphaGsm7) {
        if (gsm7_text(ud, ud_size, udl, header_octets, pdu->text, sizeof pdu->text) < 0)
            return kSmsMalformed;
        pdu->text_ok = 1;
    } else if (alphabet == kAlphaUcs2) {
        size_t bytes = ud_size - header_octets;
        if (bytes % 2 != 0)
            return kSmsMalformed;
        uint16_t units[70];
        for (size_t k = 0; k < bytes / 2; ++k)
            units[k] = static_cast<uint16_t>(ud[header_octets + 2 * k] << 8 |
                                             ud[header_octets + 2 * k + 1]);
        size_t used = 0, written = 0;
        if (utf16_to_utf8(units, bytes / 2, &used, pdu->text, sizeof pdu->text - 1, &written,
                          kUtfLenient) != kUtfOk)
            return kSmsConvertFailed;
        pdu->text[written] = '\0';
        pdu->text_ok = 1;
    } else {
        copy_field(pdu->text, sizeof pdu->text, kUnsupported);
    }
    return 0;
}

namespace {

// A decimal field of at most max_digits digits; false when there is none or
// it is longer.
bool read_decimal(const char **p, const char *end, int max_digits, int *value)
{
    const char *s = *p;
    int v = 0, n = 0;
    while (s < end && *s >= '0' && *s <= '9') {
        if (++n > max_digits)
            return false;
        v = v * 10 + (*s - '0');
        ++s;
    }
    if (n == 0)
        return false;
    *p = s;
    *value = v;
    return true;
}

const char *find_bytes(const char *hay, size_t n, const char *needle)
{
    size_t m = std::strlen(needle);
    for (size_t k = 0; k + m <= n; ++k)
        if (std::memcmp(hay + k, needle, m) == 0)
            return hay + k;
    return nullptr;
}

} // namespace

int parse_cmgl_entry(const char *entry, size_t n, SmsRecord *table)
{
    if (n > kEntryMax)
        return kSmsNoRoom;
    int slot = sms_table_free_slot(table);
    if (slot < 0)
        return kSmsNoRoom;
    const char *end = entry + n;
    const char *eol = find_bytes(entry, n, "\r\n");
    static const char kPrefix[] = "+CMGL:";
    if (eol == nullptr || n < sizeof kPrefix - 1 ||
        std::memcmp(entry, kPrefix, sizeof kPrefix - 1) != 0)
        return kSmsMalformed;
    // Header: index, status, [alpha,] length: the length is the last field.
    const char *p = entry + sizeof kPrefix - 1;
    while (p < eol && *p == ' ')
        ++p;
    int index = 0, status = 0, length = 0;
    if (!read_decimal(&p, eol, 5, &index) || index > 0xFFFF || p >= eol || *p++ != ',' ||
        !read_decimal(&p, eol, 1, &status) || status > 3 || p >= eol || *p != ',')
        return kSmsMalformed;
    const char *last = eol;
    while (last > p && last[-1] != ',')
        --last;
    if (!read_decimal(&last, eol, 3, &length) || last != eol)
        return kSmsMalformed;
    // The PDU: the remaining lines joined.
    char hex[kEntryMax];
    size_t hex_len = 0;
    for (const char *q = eol + 2; q < end; ++q) {
        if (*q == '\r' || *q == '\n')
            continue;
        hex[hex_len++] = *q;
    }
    SmsPdu pdu;
    int r = decode_pdu(hex, hex_len, length, &pdu);
    if (r < 0)
        return r;
    if (pdu.type != 0)
        return kSmsMalformed;
    SmsRecord &rec = table[slot];
    std::memset(&rec, 0, sizeof rec);
    rec.index = static_cast<uint16_t>(index);
    rec.status = status;
    rec.sender_kind = (pdu.address_type & 0x70) == 0x50 ? kSenderAlphanumeric : kSenderNumber;
    copy_field(rec.sender, sizeof rec.sender, pdu.address);
    copy_field(rec.time_stamp, sizeof rec.time_stamp, pdu.time_stamp);
    copy_field(rec.text, sizeof rec.text, pdu.text);
    return slot;
}

int parse_hcmgr(const char *answer, size_t n, int index, int status, SmsRecord *table)
{
    if (n > kEntryMax)
        return kSmsNoRoom;
    int slot = sms_table_free_slot(table);
    if (slot < 0)
        return kSmsNoRoom;
    const char *end = answer + n;
    const char *p = find_bytes(answer, n, "^HCMGR:");
    if (p == nullptr || index < 0 || index > 0xFFFF)
        return kSmsMalformed;
    p += 7;
    const char *eol = find_bytes(p, static_cast<size_t>(end - p), "\r\n");
    if (eol == nullptr)
        return kSmsMalformed;
    while (p < eol && *p == ' ')
        ++p;
    // Caller number, up to the first comma.
    SmsRecord rec;
    std::memset(&rec, 0, sizeof rec);
    size_t len = 0;
    rec.sender[len++] = '+';
    if (p < eol && *p == '+')
        ++p;
    for (; p < eol && *p != ','; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || len + 1 >= sizeof rec.sender)
            return kSmsMalformed;
        rec.sender[len++] = *p;
    }
    rec.sender[len] = '\0';
    // Year, month, day, hour, minute, second as given, in the time stamp form.
    static const char kSeparators[] = "// ::";
    len = 0;
    for (int k = 0; k < 6; ++k) {
        if (p >= eol || *p++ != ',')
            return kSmsMalformed;
        const char *digits = p;
        int value = 0;
        if (!read_decimal(&p, eol, 4, &value))
            return kSmsMalformed;
        std::memcpy(rec.time_stamp + len, digits, static_cast<size_t>(p - digits));
        len += static_cast<size_t>(p - digits);
        if (k < 5)
            rec.time_stamp[len++] = kSeparators[k];
    }
    rec.time_stamp[len] = '\0';
    // Language (skipped), format, length.
    if (p >= eol || *p++ != ',')
        return kSmsMalformed;
    while (p < eol && *p != ',')
        ++p;
    int format = 0, length = 0;
    if (p >= eol || *p++ != ',' || !read_decimal(&p, eol, 3, &format) || p >= eol ||
        *p++ != ',' || !read_decimal(&p, eol, 4, &length) || (p < eol && *p != ','))
        return kSmsMalformed;
    const char *body = eol + 2;
    if (static_cast<size_t>(length) > static_cast<size_t>(end - body))
        return kSmsMalformed;
    if (format == 1) {
        if (static_cast<size_t>(length) >= sizeof rec.text)
            return kSmsMalformed;
        std::memcpy(rec.text, body, static_cast<size_t>(length));
        rec.text[length] = '\0';
    } else {
        if (length % 2 != 0)
            return kSmsMalformed;
        uint16_t units[kEntryMax / 2];
        size_t count = static_cast<size_t>(length) / 2;
        for (size_t k = 0; k < count; ++k)
            units[k] = static_cast<uint16_t>(static_cast<unsigned char>(body[2 * k]) << 8 |
                                             static_cast<unsigned char>(body[2 * k + 1]));
        size_t used = 0, written = 0;
        if (utf16_to_utf8(units, count, &used, rec.text, sizeof rec.text - 1, &written,
                          kUtfLenient) != kUtfOk)
            return kSmsConvertFailed;
        rec.text[written] = '\0';
    }
    rec.index = static_cast<uint16_t>(index);
    rec.status = status;
    table[slot] = rec;
    return slot;
}
