/*
 * Parses the driver's station, access-point and site-survey files and the DHCP lease records into
 * plain structs, with no database access. Each file walker reads lines with getline into one
 * buffer that it frees at the end and skips the header. It then converts each line and passes the
 * result to a callback with its context pointer, returning a count. Word splitting treats the six
 * C whitespace characters as blanks, and every text copy is bounded by its destination. The survey
 * walk carries a ScanState across lines because one access point spans nine lines.
 */
#include "wl_parse.h"
#include "hex.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fixed_str.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct Word {
    const char *text;
    size_t len;
};

// Splits a line into at most max blank-separated words; returns how many
// words the line holds in all.
int split_words(const char *line, size_t len, Word *words, int max)
{
    int n = 0;
    size_t i = 0;
    while (i < len) {
        while (i < len && is_blank(line[i]))
            ++i;
        if (i == len)
            break;
        size_t start = i;
        while (i < len && !is_blank(line[i]))
            ++i;
        // Words past max are counted but not stored, so callers can spot extra words: "a b c" with
        // max 2 stores two and returns 3.
        if (n < max)
            words[n] = Word{line + start, i - start};
        ++n;
    }
    return n;
}

// Copies a word into a text field, cut to fit.
void copy_word(char *dst, size_t size, const Word &w)
{
    // A NUL inside the word ends the text there.
    size_t n = strnlen(w.text, w.len < size - 1 ? w.len : size - 1);
    // size must be at least 1; a 40-character word in a 32-byte field keeps 31 characters.
    std::memcpy(dst, w.text, n);
    dst[n] = '\0';
}

// Reads one line with getline; returns its length (with the newline) or -1
// at the end of the file.
ssize_t next_line(FILE *f, char **line, size_t *cap)
{
    return getline(line, cap, f);
}

bool has_word(const char *line, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (!is_blank(line[i]))
            return true;
    return false;
}

// Skips count blank-separated words of the stream; stops right after the
// last character of the last one.
void skip_words(FILE *f, int count)
{
    int c;
    bool in_word = false;
    // count drops when a word starts, so with enough words this loop ends on the first character
    // of the last word, and the loop below reads to its end.
    while (count > 0 && (c = std::fgetc(f)) != EOF) {
        bool blank = is_blank(static_cast<char>(c));
        if (in_word && blank) {
            in_word = false;
        } else if (!in_word && !blank) {
            in_word = true;
            --count;
        }
    }
    if (!in_word)
        return;
    while ((c = std::fgetc(f)) != EOF) {
        if (is_blank(static_cast<char>(c))) {
            // The blank is pushed back, so the next getline reads the rest of the header line,
            // which sta_file_walk drops when it holds no word.
            std::ungetc(c, f);
            return;
        }
    }
}

struct CodeName {
    const char *text;
    int code;
};

// "UNKNOW" maps to 0 like "OPEN", so it counts as a known text and replaces a carried code.
constexpr CodeName kAuthCodes[] = {
    {"OPEN", 0},     {"SHARED", 1}, {"WEPAUTO", 2},        {"WPAPSK", 3},   {"WPA", 4},     {"WPA2PSK", 5},
    {"WPA2", 6},     {"WPA1PSKWPA2PSK", 7}, {"WPA1WPA2", 8}, {"WPANONE", 9}, {"UNKNOW", 0},
};

constexpr CodeName kEncCodes[] = {
    {"NONE", 0}, {"WEP", 1}, {"TKIP", 2}, {"AES", 3}, {"TKIPAES", 4}, {"UNKNOW", 0},
};

template <size_t N>
int lookup_code(const CodeName (&table)[N], const char *text)
{
    for (const CodeName &e : table)
        if (std::strcmp(e.text, text) == 0)
            return e.code;
    return -1;
}

} // namespace

int parse_mac_text(const char *text, size_t len, unsigned char mac[6])
{
    // Six pairs and five separators make 17 characters; the last pair has no separator to check.
    // Digits go to out first, so mac stays untouched on failure.
    if (len != 17)
        return -1;
    unsigned char out[6];
    for (int i = 0; i < 6; ++i) {
        const char *p = text + 3 * i;
        int hi = hex_digit(p[0]);
        int lo = hex_digit(p[1]);
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != ':'))
            return -1;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    std::memcpy(mac, out, 6);
    return 0;
}

int parse_u32_word(const char *text, size_t len, uint32_t *value)
{
    char buf[24];
    if (len == 0 || len >= sizeof buf)
        return -1;
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    // A NUL inside the word makes strlen shorter than len and refuses the word.
    if (std::strlen(buf) != len)
        return -1;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(buf, &end, 10);
    // The whole word must be consumed, so "12a" is refused. Negatives down to INT32_MIN wrap on
    // the cast, so "-1" stores 0xFFFFFFFF, while "4294967296" is refused.
    if (errno != 0 || end != buf + len || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
        return -1;
    *value = static_cast<uint32_t>(v);
    return 0;
}

int parse_station_line(const char *line, size_t len, StaRecord *rec)
{
    *rec = StaRecord{};
    Word w[kStaWords];
    int n = split_words(line, len, w, kStaWords);
    int have = n < kStaWords ? n : kStaWords;
    for (int i = 0; i < have; ++i) {
        int field = i + 1;
        // Word i is field i + 1. A field that fails to parse keeps the zero from the reset above,
        // and fields other than 1, 10 and 11 land in num[field].
        if (field == 1) {
            (void)parse_mac_text(w[i].text, w[i].len, rec->mac);
        } else if (field == 10) {
            copy_word(rec->f10, sizeof rec->f10, w[i]);
        } else if (field == 11) {
            copy_word(rec->f11, sizeof rec->f11, w[i]);
        } else {
            (void)parse_u32_word(w[i].text, w[i].len, &rec->num[field]);
        }
    }
    return n;
}

int parse_ap_line(const char *line, size_t len, ApEntry *entry)
{
    *entry = ApEntry{};
    Word w[9];
    int n = split_words(line, len, w, 9);
    int have = n < 9 ? n : 9;
    if (have > 0)
        (void)parse_mac_text(w[0].text, w[0].len, entry->mac);
    // Word k lands in g[k], so g[0] is never set and stays 0.
    for (int k = 1; k < have; ++k)
        (void)parse_u32_word(w[k].text, w[k].len, &entry->g[k]);
    return n;
}

void set_station_mode(StaRecord *rec, int radio)
{
    // f16 is a driver rate; the driver prints it signed.
    const auto rate = static_cast<int32_t>(rec->num[16]);
    const char *mode;
    // The signed rate matters: a printed "-1" stays at or below 11 and gives "B", not "N".
    if (radio == 0) {
        mode = rate <= 11 ? "B" : rate <= 108 ? "G" : "N";
    } else if (rate <= 108) {
        mode = "A";
    } else if (std::strcmp(rec->f11, "80M") == 0 || std::strcmp(rec->f11, "160M") == 0) {
        mode = "AC";
    } else {
        mode = "N";
    }
    copy_field(rec->mode, sizeof rec->mode, mode);
}

void format_vap_name(const StaRecord *rec, char *out, size_t size)
{
    // f3 + 1 in 64 bits: f3 may be any 32-bit value.
    long long bss = static_cast<long long>(static_cast<int32_t>(rec->num[3])) + 1;
    char digits[24];
    // f3 of 0 gives "VAP1"; f3 printed as -1 gives "VAP0".
    int n = std::snprintf(digits, sizeof digits, "VAP%lld", bss);
    if (n < 0 || static_cast<size_t>(n) >= sizeof digits)
        digits[0] = '\0';
    copy_field(out, size, digits);
}

int lease_lookup(const unsigned char *data, size_t len, const unsigned char mac[6], uint32_t *ip,
                 char *host, size_t host_size)
{
    int matches = 0;
    // The loop stops before a record that would run past len, so a cut final record is never read.
    for (size_t off = 0; off + kLeaseRecord <= len; off += kLeaseRecord) {
        const unsigned char *rec = data + off;
        if (std::memcmp(rec, mac, 6) != 0)
            continue;
        std::memcpy(ip, rec + kLeaseIpOffset, 4);
        const char *name = reinterpret_cast<const char *>(rec + kLeaseHostOffset);
        char bounded[kHostField + 1];
        // The name is read for at most kHostField bytes, which stays inside the 56-byte record
        // (offset 20 + 32 = 52), and it is terminated before copy_field sees it.
        size_t n = strnlen(name, kHostField);
        std::memcpy(bounded, name, n);
        bounded[n] = '\0';
        copy_field(host, host_size, bounded);
        ++matches;
    }
    return matches;
}

int sta_file_walk(FILE *f, StaHeader header, StaLineFn fn, void *ctx)
{
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    if (header == StaHeader::kWords) {
        // stadump's header is 18 words on one line; the rest of that line reaches the loop below,
        // which drops it if it holds no word.
        skip_words(f, kStaWords);
    } else {
        for (int i = 0; i < 2 && next_line(f, &line, &cap) >= 0; ++i) {
        }
    }
    int count = 0;
    while ((len = next_line(f, &line, &cap)) >= 0) {
        if (!has_word(line, static_cast<size_t>(len)))
            continue;
        StaRecord rec;
        // The word count is ignored, so a short line still reaches fn with its missing fields
        // zero.
        parse_station_line(line, static_cast<size_t>(len), &rec);
        fn(ctx, &rec);
        ++count;
    }
    std::free(line);
    return count;
}

int ap_file_walk(FILE *f, ApLineFn fn, void *ctx)
{
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len = next_line(f, &line, &cap); // the header line
    int count = 0;
    // The len >= 0 test keeps the loop from running when even the header line is missing.
    while (len >= 0 && (len = next_line(f, &line, &cap)) >= 0) {
        if (!has_word(line, static_cast<size_t>(len)))
            continue;
        ApEntry entry;
        parse_ap_line(line, static_cast<size_t>(len), &entry);
        fn(ctx, &entry);
        ++count;
    }
    std::free(line);
    return count;
}

int scan_auth_code(const char *text)
{
    return lookup_code(kAuthCodes, text);
}

int scan_enc_code(const char *text)
{
    return lookup_code(kEncCodes, text);
}

void format_bssid(const char *text, char *out, size_t size)
{
    char buf[18];
    size_t n = 0;
    // Only twelve characters are used, so buf needs 12 + 5 colons + NUL = 18 bytes. "001122AABBCC"
    // becomes "00:11:22:AA:BB:CC", and an odd count leaves a lone last character.
    size_t in = strnlen(text, 12);
    for (size_t i = 0; i < in; ++i) {
        if (i > 0 && i % 2 == 0)
            buf[n++] = ':';
        buf[n++] = text[i];
    }
    buf[n] = '\0';
    copy_field(out, size, buf);
}

void scan_convert_line(ScanState *st, const char *text, size_t len, ScanValue *out)
{
    *out = ScanValue{};
    out->field = st->field;
    out->ap = st->ap;
    char line[kScanText];
    size_t n = len < kScanLineMax ? len : kScanLineMax;
    std::memcpy(line, text, n);
    line[n] = '\0';
    switch (st->field) {
    case kScanSsid:
        // A hidden network has an empty line; it is kept as a single blank.
        copy_field(out->text, sizeof out->text, line[0] != '\0' ? line : " ");
        break;
    case kScanAuth: {
        int code = scan_auth_code(line);
        // A text outside the table keeps the code of the previous access point, or the caller's
        // starting value, which is zero in scan_file_walk.
        if (code >= 0)
            st->auth = static_cast<uint32_t>(code);
        out->is_code = true;
        out->code = st->auth;
        break;
    }
    case kScanEnc: {
        int code = scan_enc_code(line);
        if (code >= 0)
            st->enc = static_cast<uint32_t>(code);
        out->is_code = true;
        out->code = st->enc;
        break;
    }
    case kScanBssid:
        format_bssid(line, out->text, kBssidField);
        break;
    case kScanNetType:
        out->is_code = true;
        // Only exactly "In" gives 0; any other text, the empty one included, gives 1.
        out->code = std::strcmp(line, "In") == 0 ? 0 : 1;
        break;
    default:
        copy_field(out->text, sizeof out->text, line);
        break;
    }
    // After the ninth field the state wraps to the next SSID, so ap counts the completed access
    // points.
    if (++st->field == kScanFields) {
        st->field = kScanSsid;
        ++st->ap;
    }
}

int scan_file_walk(FILE *f, ScanLineFn fn, void *ctx)
{
    ScanState st{};
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = next_line(f, &line, &cap)) >= 0) {
        size_t n = static_cast<size_t>(len);
        // The newline is dropped for conversion, but fn still gets n, the length with the newline;
        // a last line without one keeps its full length.
        size_t text_len = n > 0 && line[n - 1] == '\n' ? n - 1 : n;
        if (text_len > kScanLineMax)
            text_len = kScanLineMax;
        char text[kScanText];
        std::memcpy(text, line, text_len);
        text[text_len] = '\0';
        ScanValue v;
        scan_convert_line(&st, text, text_len, &v);
        if (!fn(ctx, &v, text, n))
            break;
    }
    std::free(line);
    return st.ap;
}

bool is_plain_ifname(const char *name)
{
    // Reading at most 16 bytes tells a 15-character name from a longer one without reading
    // further.
    size_t n = strnlen(name, 16);
    if (n == 0 || n > 15)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}
