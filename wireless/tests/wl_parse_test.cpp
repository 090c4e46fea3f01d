#include "wl_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char kStation[] =
    "00:11:22:AA:BB:CC 1 2 3 4 5 6 7 8 word10 80M 12 13 14 15 300 17 18\n";

TEST(StationLine, FullLineFillsEveryField)
{
    StaRecord rec;
    EXPECT_EQ(parse_station_line(kStation, sizeof kStation - 1, &rec), 18);
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(std::memcmp(rec.mac, mac, 6), 0);
    for (int n : {2, 3, 4, 5, 6, 7, 8, 9})
        EXPECT_EQ(rec.num[n], static_cast<uint32_t>(n - 1)) << "f" << n;
    for (int n : {12, 13, 14, 15, 17, 18})
        EXPECT_EQ(rec.num[n], static_cast<uint32_t>(n)) << "f" << n;
    EXPECT_EQ(rec.num[16], 300u);
    EXPECT_STREQ(rec.f10, "word10");
    EXPECT_STREQ(rec.f11, "80M");
}

TEST(StationLine, MalformedFieldsStayZero)
{
    struct Case {
        const char *line;
        int words;
        uint32_t f2, f3, f16;
        bool mac_zero;
    } cases[] = {
        // Short line: only the fields present are set.
        {"00:11:22:AA:BB:CC 7 9", 3, 7, 9, 0, false},
        // Fields that do not parse as integers.
        {"00:11:22:AA:BB:CC x7 9y 1 1 1 1 1 1 a b 1 1 1 1 0x10 1 1", 18, 0, 0, 0, false},
        // Out of 32-bit range, negative kept as its 32-bit pattern.
        {"00:11:22:AA:BB:CC 4294967296 -1 1 1 1 1 1 1 a b 1 1 1 1 99999999999 1 1", 18, 0, 0xffffffffu, 0, false},
        // MAC with a wrong separator, too short, non-hex.
        {"00-11-22-AA-BB-CC 1", 2, 1, 0, 0, true},
        {"00:11:22:AA:BB 1", 2, 1, 0, 0, true},
        {"GG:11:22:AA:BB:CC 1", 2, 1, 0, 0, true},
        // Extra words are ignored; the line still counts them.
        {"00:11:22:AA:BB:CC 1 2 3 4 5 6 7 8 a b 1 1 1 1 5 1 1 extra more", 20, 1, 2, 5, false},
    };
    for (const Case &c : cases) {
        StaRecord rec;
        EXPECT_EQ(parse_station_line(c.line, std::strlen(c.line), &rec), c.words) << c.line;
        EXPECT_EQ(rec.num[2], c.f2) << c.line;
        EXPECT_EQ(rec.num[3], c.f3) << c.line;
        EXPECT_EQ(rec.num[16], c.f16) << c.line;
        const unsigned char zero[6] = {};
        EXPECT_EQ(std::memcmp(rec.mac, zero, 6) == 0, c.mac_zero) << c.line;
    }
}

TEST(StationLine, OverlongWordsAndJunkAreCut)
{
    std::string line = "00:11:22:AA:BB:CC 1 2 3 4 5 6 7 8 " + std::string(200, 'w') + " " + std::string(40, 'x');
    line += std::string("\0\x01\xff", 3) + " 1 1";
    StaRecord rec;
    parse_station_line(line.data(), line.size(), &rec);
    EXPECT_EQ(std::string(rec.f10), std::string(31, 'w'));
    EXPECT_EQ(std::string(rec.f11), std::string(31, 'x'));
    // A NUL inside a word ends its text.
    const char nul_word[] = "00:11:22:AA:BB:CC 1 2 3 4 5 6 7 8 ab\0cd 80M";
    parse_station_line(nul_word, sizeof nul_word - 1, &rec);
    EXPECT_STREQ(rec.f10, "ab");
    EXPECT_STREQ(rec.f11, "80M");
}

TEST(StationMode, RateAndBandwidthRules)
{
    struct Case {
        int radio;
        int32_t f16;
        const char *f11;
        const char *mode;
    } cases[] = {
        {0, 1, "20M", "B"},   {0, 11, "20M", "B"},  {0, 12, "20M", "G"},  {0, 54, "20M", "G"},
        {0, 108, "20M", "G"}, {0, 109, "80M", "N"}, {0, -5, "20M", "B"},  {1, 108, "80M", "A"},
        {1, 109, "20M", "N"}, {1, 300, "80M", "AC"}, {1, 300, "160M", "AC"}, {1, 300, "40M", "N"},
    };
    for (const Case &c : cases) {
        StaRecord rec{};
        rec.num[16] = static_cast<uint32_t>(c.f16);
        std::strcpy(rec.f11, c.f11);
        set_station_mode(&rec, c.radio);
        EXPECT_STREQ(rec.mode, c.mode) << "radio " << c.radio << " f16 " << c.f16 << " " << c.f11;
    }
}

TEST(StationMode, VapNameFromBssIndex)
{
    StaRecord rec{};
    char name[kSsidField];
    rec.num[3] = 0;
    format_vap_name(&rec, name, sizeof name);
    EXPECT_STREQ(name, "VAP1");
    rec.num[3] = 0x7fffffff; // f3 + 1 must not overflow
    format_vap_name(&rec, name, sizeof name);
    EXPECT_STREQ(name, "VAP2147483648");
    char narrow[5];
    rec.num[3] = 9;
    format_vap_name(&rec, narrow, sizeof narrow);
    EXPECT_STREQ(narrow, "VAP1");
}

// A lease record: MAC at 0, address at 16, host name at 20.
std::vector<unsigned char> lease(const unsigned char mac[6], uint32_t ip, const std::string &host)
{
    std::vector<unsigned char> rec(kLeaseRecord, 0);
    std::memcpy(rec.data(), mac, 6);
    std::memcpy(rec.data() + kLeaseIpOffset, &ip, 4);
    std::memcpy(rec.data() + kLeaseHostOffset, host.data(), std::min<size_t>(host.size(), 32));
    return rec;
}

TEST(LeaseLookup, LastMatchWinsAndCutRecordIgnored)
{
    const unsigned char a[6] = {1, 2, 3, 4, 5, 6};
    const unsigned char b[6] = {1, 2, 3, 4, 5, 7};
    std::vector<unsigned char> file;
    for (auto r : {lease(a, 0x0101a8c0, "first"), lease(b, 0x0201a8c0, "other"), lease(a, 0x0301a8c0, "second")})
        file.insert(file.end(), r.begin(), r.end());
    auto cut = lease(a, 0x0401a8c0, "cut");
    file.insert(file.end(), cut.begin(), cut.begin() + 30);

    uint32_t ip = 0;
    char host[kHostField] = {};
    EXPECT_EQ(lease_lookup(file.data(), file.size(), a, &ip, host, sizeof host), 2);
    EXPECT_EQ(ip, 0x0301a8c0u);
    EXPECT_STREQ(host, "second");

    const unsigned char none[6] = {9, 9, 9, 9, 9, 9};
    ip = 0;
    host[0] = '\0';
    EXPECT_EQ(lease_lookup(file.data(), file.size(), none, &ip, host, sizeof host), 0);
    EXPECT_EQ(ip, 0u);
    EXPECT_STREQ(host, "");
}

TEST(LeaseLookup, HostNameWithoutNulIsCut)
{
    const unsigned char a[6] = {1, 2, 3, 4, 5, 6};
    auto file = lease(a, 1, std::string(32, 'h'));
    uint32_t ip = 0;
    char host[kHostField];
    EXPECT_EQ(lease_lookup(file.data(), file.size(), a, &ip, host, sizeof host), 1);
    EXPECT_EQ(std::string(host), std::string(31, 'h'));
}

struct Collected {
    std::vector<StaRecord> recs;
};

void collect(void *ctx, StaRecord *rec)
{
    static_cast<Collected *>(ctx)->recs.push_back(*rec);
}

std::vector<StaRecord> walk_stations(const std::string &text, StaHeader header)
{
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    Collected c;
    sta_file_walk(f, header, collect, &c);
    std::fclose(f);
    return c.recs;
}

TEST(StationFile, HeaderFormsAndBlankLines)
{
    const std::string header = "MAC AID BSS PSM WMM MIMO RSSI0 RSSI1 Stream BW\nMCS SGI STBC Idle Rate TxRate Rx Tx\n";
    const std::string body = std::string("\n") + kStation + "   \n" + "00:11:22:AA:BB:CD 1 7\n";
    for (StaHeader h : {StaHeader::kTwoLines, StaHeader::kWords}) {
        auto recs = walk_stations(header + body, h);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].num[16], 300u);
        EXPECT_EQ(recs[1].num[3], 7u);
    }
    // 18 header words spread differently over lines: only the word form
    // finds the stations after them.
    const std::string odd = "A B C D E F G H I J K L M N O P Q\nR\n" + std::string(kStation);
    EXPECT_EQ(walk_stations(odd, StaHeader::kWords).size(), 1u);
    EXPECT_TRUE(walk_stations("only one line\n", StaHeader::kTwoLines).empty());
    EXPECT_TRUE(walk_stations("short header", StaHeader::kWords).empty());
}

TEST(ApLine, MacAndEightIntegers)
{
    const char line[] = "00:11:22:AA:BB:CC 1 2 3 4 5 6 7 8\n";
    ApEntry e;
    EXPECT_EQ(parse_ap_line(line, sizeof line - 1, &e), 9);
    EXPECT_EQ(e.mac[5], 0xcc);
    for (int k = 1; k <= 8; ++k)
        EXPECT_EQ(e.g[k], static_cast<uint32_t>(k));
    const char bad[] = "nonsense x 3";
    EXPECT_EQ(parse_ap_line(bad, sizeof bad - 1, &e), 3);
    EXPECT_EQ(e.mac[0], 0);
    EXPECT_EQ(e.g[1], 0u);
    EXPECT_EQ(e.g[2], 3u);
}

TEST(ScanConvert, CodesTextsAndCarriedCodes)
{
    ScanState st{};
    struct Line {
        const char *text;
        int field;
        bool is_code;
        uint32_t code;
        const char *out;
    } lines[] = {
        {"", kScanSsid, false, 0, " "},
        {"WPA2PSK", kScanAuth, true, 5, nullptr},
        {"AES", kScanEnc, true, 3, nullptr},
        {"001122AABBCC", kScanBssid, false, 0, "00:11:22:AA:BB:CC"},
        {"11", kScanChannel, false, 0, "11"},
        {"NONE", kScanExtChannel, false, 0, "NONE"},
        {"-47", kScanRssi, false, 0, "-47"},
        {"11b/g/n", kScanMode, false, 0, "11b/g/n"},
        {"In", kScanNetType, true, 0, nullptr},
        // Second access point: unknown texts keep the previous codes.
        {"Cafe", kScanSsid, false, 0, "Cafe"},
        {"WPA3SAE", kScanAuth, true, 5, nullptr},
        {"GCMP", kScanEnc, true, 3, nullptr},
        {"0011", kScanBssid, false, 0, "00:11"},
        {"6", kScanChannel, false, 0, "6"},
        {"ABOVE", kScanExtChannel, false, 0, "ABOVE"},
        {"-80", kScanRssi, false, 0, "-80"},
        {"11a", kScanMode, false, 0, "11a"},
        {"Ad", kScanNetType, true, 1, nullptr},
        // Third: "UNKNOW" sets 0.
        {"X", kScanSsid, false, 0, "X"},
        {"UNKNOW", kScanAuth, true, 0, nullptr},
        {"UNKNOW", kScanEnc, true, 0, nullptr},
    };
    int n = 0;
    for (const Line &l : lines) {
        ScanValue v;
        scan_convert_line(&st, l.text, std::strlen(l.text), &v);
        EXPECT_EQ(v.field, l.field) << l.text;
        EXPECT_EQ(v.ap, n / kScanFields) << l.text;
        EXPECT_EQ(v.is_code, l.is_code) << l.text;
        if (l.is_code)
            EXPECT_EQ(v.code, l.code) << l.text;
        else
            EXPECT_STREQ(v.text, l.out) << l.text;
        ++n;
    }
}

TEST(ScanConvert, TableOfAuthAndEncCodes)
{
    const char *auth[] = {"OPEN", "SHARED", "WEPAUTO", "WPAPSK", "WPA", "WPA2PSK", "WPA2", "WPA1PSKWPA2PSK",
                          "WPA1WPA2", "WPANONE"};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(scan_auth_code(auth[i]), i) << auth[i];
    EXPECT_EQ(scan_auth_code("UNKNOW"), 0);
    EXPECT_EQ(scan_auth_code("open"), -1);
    const char *enc[] = {"NONE", "WEP", "TKIP", "AES", "TKIPAES"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(scan_enc_code(enc[i]), i) << enc[i];
    EXPECT_EQ(scan_enc_code("UNKNOW"), 0);
    EXPECT_EQ(scan_enc_code("WPA"), -1);
}

bool count_lines(void *ctx, const ScanValue *, const char *text, size_t)
{
    auto *texts = static_cast<std::vector<std::string> *>(ctx);
    texts->push_back(text);
    return true;
}

TEST(ScanFile, LongLinesStayOneFieldAndCountCompleteAps)
{
    std::string file;
    for (int ap = 0; ap < 2; ++ap)
        file += "Net\nOPEN\nNONE\n001122AABBCC\n1\nNONE\n-50\n11b\nIn\n";
    file += std::string(100, 'L') + "\nOPEN\n"; // a third, unfinished one
    FILE *f = fmemopen(file.data(), file.size(), "r");
    std::vector<std::string> texts;
    EXPECT_EQ(scan_file_walk(f, count_lines, &texts), 2);
    std::fclose(f);
    ASSERT_EQ(texts.size(), 20u);
    EXPECT_EQ(texts[18], std::string(kScanLineMax, 'L'));
    EXPECT_EQ(texts[19], "OPEN");
}

TEST(IfName, OnlyPlainNames)
{
    for (const char *ok : {"ra0", "rai0", "wlan1", "br-lan", "eth0.2", "a_b", "abcdefghijklmno"})
        EXPECT_TRUE(is_plain_ifname(ok)) << ok;
    for (const char *bad : {"", "abcdefghijklmnop", "ra0;reboot", "ra0 x", "$(id)", "a/b", "ra0\n", "`x`", "a|b"})
        EXPECT_FALSE(is_plain_ifname(bad)) << bad;
}

} // namespace
