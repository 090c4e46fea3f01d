// Pure parsers of what the wireless driver and the DHCP server publish: the
// station list (stainfo), the access-point list (apinfo), the DHCP lease
// records and the site-survey result (scanap_list). No database, no output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int kStaWords = 18;            // fields of one station line, and words of the header
constexpr size_t kStaWordField = 32;     // f10, f11: words of at most 31 characters
constexpr size_t kHostField = 32;        // host name of a lease
constexpr size_t kModeField = 3;         // "B", "G", "N", "A", "AC"
constexpr size_t kSsidField = 33;        // SSID (at most 32 characters) or VAP name
constexpr size_t kLeaseRecord = 56;      // one record of the lease file
constexpr size_t kLeaseIpOffset = 16;
constexpr size_t kLeaseHostOffset = 20;

// One station as the utilities store it. num[n] holds field fn for n = 2..9
// and 12..18 (32 bits, copied unchanged); the other entries stay 0.
struct StaRecord {
    unsigned char mac[6];
    uint32_t num[19];
    char f10[kStaWordField];
    char f11[kStaWordField];
    uint32_t ip; // network order, 0 without a lease
    char host[kHostField];
    char mode[kModeField];
    char ssid[kSsidField];
};

// One access point of apinfo: g[k] holds gk for k = 1..8 (g1 the BSS index).
struct ApEntry {
    unsigned char mac[6];
    uint32_t g[9];
};

// MAC text "00:11:22:AA:BB:CC" (hexadecimal pairs joined by ':').
// Returns 0, or -1 (mac untouched) when the text is not one.
[[nodiscard]] int parse_mac_text(const char *text, size_t len, unsigned char mac[6]);

// A decimal 32-bit value, signed or unsigned, filling the whole word.
// Returns 0, or -1 (value untouched) when it does not parse or fit.
[[nodiscard]] int parse_u32_word(const char *text, size_t len, uint32_t *value);

// Station line parser: 18 blank-separated fields f1..f18 into a zeroed rec;
// fields that do not parse stay 0, overlong words are cut to fit. Returns
// the number of words on the line.
int parse_station_line(const char *line, size_t len, StaRecord *rec);

// apinfo line parser: a MAC and eight integers g1..g8 into a zeroed entry.
// Returns the number of words on the line.
int parse_ap_line(const char *line, size_t len, ApEntry *entry);

// The mode letter from f16 (and f11 on the second radio): radio 0 "B" up to
// 11, "G" up to 108, else "N"; radio 1 "A" up to 108, else "AC" for an
// "80M" or "160M" channel, else "N".
void set_station_mode(StaRecord *rec, int radio);

// "VAP%d" with f3 + 1, cut to fit size bytes.
void format_vap_name(const StaRecord *rec, char *out, size_t size);

// Lease file records (56 bytes each; a cut record at the end is ignored):
// every record whose MAC equals mac sets ip and host, the last one wins.
// Returns the number of matching records.
int lease_lookup(const unsigned char *data, size_t len, const unsigned char mac[6], uint32_t *ip,
                 char *host, size_t host_size);

// How a station file starts: stascan skips two lines, stadump 18 words.
enum class StaHeader { kTwoLines, kWords };

// Walks a station file: skips the header, then parses each line that holds
// a word and hands it to fn. Returns the number of station lines.
using StaLineFn = void (*)(void *ctx, StaRecord *rec);
int sta_file_walk(FILE *f, StaHeader header, StaLineFn fn, void *ctx);

// Walks apinfo: skips the header line, hands each further line that holds a
// word to fn. Returns the number of entry lines.
using ApLineFn = void (*)(void *ctx, const ApEntry *entry);
int ap_file_walk(FILE *f, ApLineFn fn, void *ctx);

// Site survey: nine lines per access point, in this order.
enum ScanField {
    kScanSsid,
    kScanAuth,
    kScanEnc,
    kScanBssid,
    kScanChannel,
    kScanExtChannel,
    kScanRssi,
    kScanMode,
    kScanNetType,
    kScanFields
};
constexpr size_t kScanLineMax = 38;      // characters of one line, without the newline
constexpr size_t kScanText = kScanLineMax + 1;
constexpr size_t kBssidField = 20;

// Where the walk stands, and the codes kept from the previous access point.
struct ScanState {
    int field; // ScanField of the next line
    int ap;    // access point of the next line, from 0
    uint32_t auth;
    uint32_t enc;
};

// One converted line: a text (SSID, BSSID, channel, extension channel,
// RSSI, wireless mode) or a code (authentication, encryption, network type).
struct ScanValue {
    int field;
    int ap;
    bool is_code;
    uint32_t code;
    char text[kScanText];
};

// Authentication and encryption texts to codes; -1 for a text outside the table.
[[nodiscard]] int scan_auth_code(const char *text);
[[nodiscard]] int scan_enc_code(const char *text);

// "001122AABBCC" to "00:11:22:AA:BB:CC": pairs of the first twelve
// characters joined by ':', cut to fit size bytes.
void format_bssid(const char *text, char *out, size_t size);

// Scan line converter: one line of the scan file (without its newline, at
// most kScanLineMax characters used) into the value of the current field;
// advances the state to the next field.
void scan_convert_line(ScanState *st, const char *text, size_t len, ScanValue *out);

// Walks a scan file line by line. fn gets each value with the line's text
// (cut, no newline) and its length including the newline; it returns false
// to stop. Returns the number of complete access points.
using ScanLineFn = bool (*)(void *ctx, const ScanValue *value, const char *text, size_t line_len);
int scan_file_walk(FILE *f, ScanLineFn fn, void *ctx);

// A plain interface name: 1 to 15 letters, digits, '.', '-' or '_'.
[[nodiscard]] bool is_plain_ifname(const char *name);
