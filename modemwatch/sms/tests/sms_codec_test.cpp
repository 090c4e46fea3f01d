// The SMS codec against PDUs published by other SMS projects (read at run
// time from the shared test material), the alphabet and UTF edge cases, a
// bounded random round trip and one-byte corruptions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sms_codec.h"

namespace {

// ---- the published PDUs (vectors/sms_pdu.tsv) ----

struct PduRow {
    std::string kind, source, pdu, smsc, address, toa, timestamp, dcs, text, udh, notes;
};

std::string shared_dir()
{
    const char *env = std::getenv("ROUTER_SHARED_DIR");
    return env != nullptr && *env != '\0' ? env : ROUTER_SHARED_DIR;
}

std::string vectors_path() { return shared_dir() + "/vectors/sms_pdu.tsv"; }

// The file writes LF, CR, FF, tab and backslash in text as \n \r \f \t \\.
std::string unescape_text(const std::string &s)
{
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] != '\\' || k + 1 == s.size()) {
            out += s[k];
            continue;
        }
        switch (s[++k]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'f': out += '\f'; break;
        case 't': out += '\t'; break;
        default: out += s[k]; break;
        }
    }
    return out;
}

std::vector<PduRow> load_rows()
{
    std::vector<PduRow> rows;
    std::ifstream in(vectors_path());
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
        std::vector<std::string> c;
        size_t from = 0;
        for (;;) {
            size_t tab = line.find('\t', from);
            c.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        c.resize(11);
        rows.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], unescape_text(c[8]), c[9],
                        c[10]});
    }
    return rows;
}

class PduVectors : public ::testing::Test {
protected:
    void SetUp() override
    {
        rows_ = load_rows();
        if (rows_.empty())
            GTEST_SKIP() << "shared test material missing: " << vectors_path()
                         << " (set ROUTER_SHARED_DIR to the shared folder that holds "
                            "vectors/sms_pdu.tsv)";
    }
    std::vector<PduRow> of(const std::string &kind) const
    {
        std::vector<PduRow> out;
        for (const PduRow &r : rows_)
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }
    std::vector<PduRow> rows_;
};

int hex_octet(const std::string &hex, size_t at)
{
    return static_cast<int>(std::strtol(hex.substr(2 * at, 2).c_str(), nullptr, 16));
}

// TPDU octets after the service centre field.
int tpdu_length(const std::string &pdu)
{
    return static_cast<int>(pdu.size() / 2) - 1 - hex_octet(pdu, 0);
}

std::string cmgl_entry(const std::string &pdu, int index = 3, int status = 0)
{
    return "+CMGL: " + std::to_string(index) + "," + std::to_string(status) + ",," +
           std::to_string(tpdu_length(pdu)) + "\r\n" + pdu;
}

// The expected address as the codec writes it; "" when the row asserts none.
std::string expected_address(const PduRow &r)
{
    if (r.address.empty() || r.address[0] == '(')
        return "";
    std::string a = r.address.substr(0, r.address.find(" ("));
    if (r.toa == "91" && a[0] != '+')
        a = "+" + a;
    return a;
}

// The expected "YYYY/MM/DD hh:mm:ss" from the row's own notation, "" when it
// gives none, or gives it in UTC rather than as the service centre wrote it.
std::string expected_time(const std::string &given)
{
    if (given.find("not asserted") != std::string::npos || given.find("UTC") != std::string::npos)
        return "";
    std::vector<int> v;
    for (size_t k = 0; k < given.size();) {
        if (!isdigit(static_cast<unsigned char>(given[k]))) {
            ++k;
            continue;
        }
        size_t e = k;
        while (e < given.size() && isdigit(static_cast<unsigned char>(given[e])))
            ++e;
        std::string run = given.substr(k, e - k);
        if (run.size() == 8) { // 20070605
            v.push_back(std::stoi(run.substr(0, 4)));
            v.push_back(std::stoi(run.substr(4, 2)));
            v.push_back(std::stoi(run.substr(6, 2)));
        } else if (run.size() == 6) { // 135630
            for (int j = 0; j < 3; ++j)
                v.push_back(std::stoi(run.substr(2 * j, 2)));
        } else {
            v.push_back(std::stoi(run));
        }
        k = e;
    }
    if (v.size() < 6)
        return "";
    if (v[0] < 100)
        v[0] += 2000;
    char out[32];
    std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d", v[0], v[1], v[2], v[3], v[4],
                  v[5]);
    return out;
}

// Data coding schemes of 8-bit data in the file: no text, "Unsupport!".
bool eight_bit(const std::string &dcs)
{
    return dcs == "04" || dcs == "F4" || dcs == "F5";
}

std::vector<uint16_t> units_of(const std::string &utf8)
{
    std::vector<uint16_t> u(utf8.size() + 1);
    size_t count = 0;
    EXPECT_EQ(utf8_text_to_units(utf8.c_str(), u.data(), u.size(), &count), 0) << utf8;
    u.resize(count);
    return u;
}

// Every SMS-DELIVER row, as one "+CMGL:" entry each: sender, time stamp,
// text and concatenation header as the sources give them. Where a row's
// coding has no text (8-bit data) the record says "Unsupport!"; a two-digit
// year is 20yy (the qotto row says so, gammu would say 1998).
TEST_F(PduVectors, DeliverRowsParse)
{
    std::vector<PduRow> rows = of("DELIVER");
    ASSERT_GE(rows.size(), 50u);
    for (const PduRow &r : rows) {
        SCOPED_TRACE(r.source);
        SmsRecord table[kSmsRecords];
        sms_table_clear(table);
        std::string entry = cmgl_entry(r.pdu, 17, 1);
        ASSERT_EQ(parse_cmgl_entry(entry.data(), entry.size(), table), 0);
        EXPECT_EQ(table[0].index, 17);
        EXPECT_EQ(table[0].status, 1);
        if (!expected_address(r).empty()) {
            EXPECT_EQ(std::string(table[0].sender), expected_address(r));
        }
        if (!expected_time(r.timestamp).empty()) {
            EXPECT_EQ(std::string(table[0].time_stamp), expected_time(r.timestamp));
        }
        if (eight_bit(r.dcs)) {
            EXPECT_STREQ(table[0].text, "Unsupport!");
        } else if (r.text.rfind("(not asserted", 0) != 0) {
            EXPECT_EQ(std::string(table[0].text), r.text);
        }

        SmsPdu pdu;
        ASSERT_EQ(decode_pdu(r.pdu.data(), r.pdu.size(), tpdu_length(r.pdu), &pdu), 0);
        EXPECT_EQ(pdu.type, 0);
        int seq = 0, total = 0;
        size_t at = r.udh.find("part ");
        if (at != std::string::npos && std::sscanf(r.udh.c_str() + at, "part %d/%d", &seq, &total) == 2) {
            EXPECT_EQ(pdu.concat_seq, seq);
            EXPECT_EQ(pdu.concat_total, total);
        }
        EXPECT_EQ(pdu.has_header, !r.udh.empty());
    }
}

// Every SMS-SUBMIT row: decoded as a stored message (destination and text),
// and encoded again from its destination and text. Our own form (first octet
// 11, reference 00, validity FF, no header) must give the row's TPDU byte for
// byte; any other row must give its address field and, where the coding is
// the same and there is no header, its user data. Our coding is 7-bit only
// for the default table and the nine escaped characters, so the ofono row
// with a form feed goes out as UCS-2 and its user data is not compared.
TEST_F(PduVectors, SubmitRowsDecodeAndEncode)
{
    std::vector<PduRow> rows = of("SUBMIT");
    ASSERT_GE(rows.size(), 40u);
    int exact = 0, user_data = 0;
    for (const PduRow &r : rows) {
        SCOPED_TRACE(r.source);
        SmsPdu pdu;
        ASSERT_EQ(decode_pdu(r.pdu.data(), r.pdu.size(), -1, &pdu), 0);
        EXPECT_EQ(pdu.type, 1);
        std::string address = expected_address(r);
        ASSERT_FALSE(address.empty());
        EXPECT_EQ(std::string(pdu.address), address);
        if (eight_bit(r.dcs))
            EXPECT_STREQ(pdu.text, "Unsupport!");
        else
            EXPECT_EQ(std::string(pdu.text), r.text);

        std::vector<uint16_t> text = units_of(r.text);
        SmsCoding coding = gsm7_sendable(text.data(), text.size()) ? kSmsGsm7 : kSmsUcs2;
        char hex[kSubmitHexSize];
        int len = build_submit_pdu(address.c_str(), text.data(), text.size(), coding, hex, sizeof hex);
        ASSERT_GT(len, 0);
        EXPECT_EQ(submit_cmgs_length(len), len / 2 - 1);
        std::string ours(hex, static_cast<size_t>(len));
        std::string tpdu = r.pdu.substr(2 + 2 * static_cast<size_t>(hex_octet(r.pdu, 0)));
        // The address field: length and digits (the type may be another
        // national one, and the filler nibble of an odd count is not always F).
        char field[32];
        int field_len = encode_address(address.c_str(), field, sizeof field);
        ASSERT_GT(field_len, 0);
        std::string row_field = tpdu.substr(4, static_cast<size_t>(field_len));
        std::string our_field = field;
        bool same_field = row_field == our_field;
        if (hex_octet(our_field, 0) % 2 != 0) {
            row_field[row_field.size() - 2] = 'F';
            our_field[our_field.size() - 2] = 'F';
        }
        EXPECT_EQ(row_field.substr(0, 2) + row_field.substr(4), our_field.substr(0, 2) + our_field.substr(4))
            << "address field";
        bool row_gsm7 = r.dcs == "00" || r.dcs == "10";
        bool same_coding = (coding == kSmsGsm7 && row_gsm7) || (coding == kSmsUcs2 && r.dcs == "08");
        bool same_form = tpdu.compare(0, 4, "1100") == 0 && same_field &&
                         tpdu.compare(4 + static_cast<size_t>(field_len) + 4, 2, "FF") == 0;
        if (same_form && same_coding && (r.dcs == "00" || r.dcs == "08")) {
            EXPECT_EQ(ours.substr(2), tpdu);
            ++exact;
        }
        if (same_coding && !pdu.has_header) {
            size_t ud = 2 + (coding == kSmsGsm7 ? (text.size() * 7 + 7) / 8 : 2 * text.size()) * 2;
            ASSERT_GE(ours.size(), ud);
            std::string our_ud = ours.substr(ours.size() - ud);
            // The escape count changes the septet count: compare from the UDL.
            size_t septets = static_cast<size_t>(hex_octet(our_ud, 0));
            size_t octets = coding == kSmsGsm7 ? (septets * 7 + 7) / 8 : septets;
            our_ud = ours.substr(ours.size() - 2 - 2 * octets);
            std::string row_ud = tpdu.substr(tpdu.size() - our_ud.size());
            // Spare bits after the last septet: zeros here, CR in some encoders.
            size_t spare = coding == kSmsGsm7 ? octets * 8 - septets * 7 : 0;
            if (spare > 0 && octets > 0) {
                char b[3];
                std::snprintf(b, sizeof b, "%02X", hex_octet(row_ud, octets) & (0xFF >> spare));
                row_ud.replace(2 * octets, 2, b);
            }
            EXPECT_EQ(row_ud, our_ud) << "user data";
            ++user_data;
        }
    }
    EXPECT_GE(exact, 5);
    EXPECT_GE(user_data, 20);
}

// Packed 7-bit user data alone: unpacked to the row's text, and the text
// packed to the row's octets. One source fills the seven spare bits with CR;
// we fill them with zeros as the others and real network PDUs do, so that
// row is only unpacked.
TEST_F(PduVectors, Gsm7UserDataRows)
{
    std::vector<PduRow> rows = of("GSM7_UD");
    ASSERT_GE(rows.size(), 15u);
    for (const PduRow &r : rows) {
        SCOPED_TRACE(r.source);
        std::vector<uint16_t> text = units_of(r.text);
        ASSERT_TRUE(gsm7_sendable(text.data(), text.size()));
        uint8_t septets[512];
        int n = text_to_septets(text.data(), text.size(), septets, sizeof septets);
        ASSERT_GT(n, 0);
        char out[1600];
        ASSERT_GE(gsm7_hex_to_text(r.pdu.data(), r.pdu.size(), static_cast<size_t>(n), 0, out, sizeof out), 0);
        EXPECT_EQ(std::string(out), r.text);
        if (r.notes.find("filled with CR") != std::string::npos)
            continue;
        uint8_t octets[512];
        size_t size = pack_septets(septets, static_cast<size_t>(n), octets);
        std::string hex;
        for (size_t k = 0; k < size; ++k) {
            char b[3];
            std::snprintf(b, sizeof b, "%02X", octets[k]);
            hex += b;
        }
        EXPECT_EQ(hex, r.pdu);
    }
}

// Malformed PDUs are refused, including the one python-gsmmodem reads
// leniently (a UDL larger than the data) and the odd-length one
// python-messaging reads leniently: a message is not guessed at.
TEST_F(PduVectors, InvalidRowsRefused)
{
    std::vector<PduRow> rows = of("INVALID");
    ASSERT_GE(rows.size(), 7u);
    for (const PduRow &r : rows) {
        SCOPED_TRACE(r.source);
        SmsPdu pdu;
        EXPECT_LT(decode_pdu(r.pdu.data(), r.pdu.size(), -1, &pdu), 0);
        SmsRecord table[kSmsRecords];
        sms_table_clear(table);
        int length = static_cast<int>(r.pdu.size() / 2) - 1 - hex_octet(r.pdu, 0);
        std::string entry = "+CMGL: 1,0,," + std::to_string(length < 0 ? 0 : length) + "\r\n" + r.pdu;
        EXPECT_LT(parse_cmgl_entry(entry.data(), entry.size(), table), 0);
        EXPECT_EQ(sms_table_free_slot(table), 0);
    }
}

// ---- alphabet and packing ----

std::string hex_of(const uint8_t *p, size_t n)
{
    std::string s;
    for (size_t k = 0; k < n; ++k) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", p[k]);
        s += b;
    }
    return s;
}

TEST(SmsAlphabet, PackingAndEscapes)
{
    const uint16_t abc[] = {'a', 'b', 'c'};
    uint8_t septets[200], octets[200];
    ASSERT_EQ(text_to_septets(abc, 3, septets, sizeof septets), 3);
    EXPECT_EQ(hex_of(octets, pack_septets(septets, 3, octets)), "61F118");

    const uint16_t brace[] = {'a', '{', 0x20AC};
    ASSERT_EQ(text_to_septets(brace, 3, septets, sizeof septets), 5);
    EXPECT_EQ(septets[1], 27);
    EXPECT_EQ(septets[2], 40);
    EXPECT_EQ(septets[3], 27);
    EXPECT_EQ(septets[4], 101);
    EXPECT_TRUE(gsm7_sendable(brace, 3));

    const uint16_t chinese[] = {'a', 0x4E2D};
    EXPECT_FALSE(gsm7_sendable(chinese, 2));
    const uint16_t form_feed[] = {'a', 0x0C};
    EXPECT_FALSE(gsm7_sendable(form_feed, 2)) << "form feed is not among the characters sent escaped";
    const uint16_t nul_ends[] = {'a', 0, 'b'};
    EXPECT_EQ(text_to_septets(nul_ends, 3, septets, sizeof septets), 1);
    const uint16_t dropped[] = {'a', 0x4E2D, 'b'};
    EXPECT_EQ(text_to_septets(dropped, 3, septets, sizeof septets), 2);

    // n septets pack into n - n / 8 octets.
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 160u}) {
        std::vector<uint8_t> s(n, 0x7F);
        EXPECT_EQ(pack_septets(s.data(), n, octets), n - n / 8) << n;
    }
}

TEST(SmsAlphabet, SeptetsToUtf8)
{
    struct Case {
        std::vector<uint8_t> septets;
        const char *text;
    } cases[] = {
        {{0x00, 0x01, 0x10, 0x7F}, "@£Δà"},
        {{27, 101, 27, 60}, "€["},
        {{27, 10}, "\f"},
        {{'a', 27}, "a"},           // an escape at the end reads as nothing
        {{27, 'A'}, "A"},           // no extension character: the default one
        {{27, 27, 'b'}, " b"},      // escape after escape: a space
    };
    for (const Case &c : cases) {
        char out[64];
        ASSERT_GE(septets_to_utf8(c.septets.data(), c.septets.size(), out, sizeof out), 0);
        EXPECT_STREQ(out, c.text);
    }
    const uint8_t euros[] = {27, 101, 27, 101};
    char small[6];
    EXPECT_EQ(septets_to_utf8(euros, 4, small, sizeof small), -1);
    EXPECT_STREQ(small, "€");
}

// ---- UTF-8 and UTF-16 ----

TEST(SmsUtf, Utf8ToUtf16)
{
    struct Case {
        const char *utf8;
        UtfResult result;
        std::vector<uint16_t> units;
    } cases[] = {
        {"a\xC3\xA9", kUtfOk, {'a', 0xE9}},
        {"\xE2\x82\xAC", kUtfOk, {0x20AC}},
        {"\xF0\x9F\x98\x80", kUtfOk, {0xD83D, 0xDE00}},   // emoji: a pair
        {"\xF4\x8F\xBF\xBF", kUtfOk, {0xDBFF, 0xDFFF}},   // U+10FFFF
        {"a\xC0\x80", kUtfSourceIllegal, {'a'}},          // overlong NUL
        {"\xED\xA0\x80", kUtfSourceIllegal, {}},          // an encoded surrogate
        {"\xF4\x90\x80\x80", kUtfSourceIllegal, {}},      // beyond U+10FFFF
        {"\xFF", kUtfSourceIllegal, {}},
        {"a\xE2\x82", kUtfSourceExhausted, {'a'}},        // cut short
        {"\xE2\x41\x41", kUtfSourceIllegal, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.utf8);
        uint16_t out[8];
        size_t used = 0, written = 0;
        EXPECT_EQ(utf8_to_utf16(c.utf8, std::strlen(c.utf8), &used, out, 8, &written), c.result);
        EXPECT_EQ(std::vector<uint16_t>(out, out + written), c.units);
    }
    uint16_t one[1];
    size_t used = 0, written = 0;
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80", 4, &used, one, 1, &written), kUtfTargetExhausted);
    EXPECT_EQ(written, 0u) << "a pair is never split";
}

TEST(SmsUtf, Utf16ToUtf8)
{
    struct Case {
        std::vector<uint16_t> units;
        UtfMode mode;
        UtfResult result;
        const char *utf8;
    } cases[] = {
        {{0xD83D, 0xDE00}, kUtfStrict, kUtfOk, "\xF0\x9F\x98\x80"},
        {{0xD800, 0xDC00}, kUtfStrict, kUtfOk, "\xF0\x90\x80\x80"},
        {{'A', 0xD800}, kUtfStrict, kUtfSourceExhausted, "A"},
        {{0xD800, 'A'}, kUtfStrict, kUtfSourceIllegal, ""},
        {{0xDC00, 'A'}, kUtfStrict, kUtfSourceIllegal, ""},
        {{0xD800, 'A'}, kUtfLenient, kUtfOk, "\xEF\xBF\xBD" "A"},
        {{0xDC00, 'A'}, kUtfLenient, kUtfOk, "\xEF\xBF\xBD" "A"},
        {{'A', 0xD83D}, kUtfLenient, kUtfOk, "A\xEF\xBF\xBD"},
        {{0xDE00, 0xD83D}, kUtfLenient, kUtfOk, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        char out[16];
        size_t used = 0, written = 0;
        EXPECT_EQ(utf16_to_utf8(c.units.data(), c.units.size(), &used, out, sizeof out, &written, c.mode),
                  c.result);
        EXPECT_EQ(std::string(out, written), c.utf8);
    }
    const uint16_t euro[] = {0x20AC};
    char two[2];
    size_t used = 0, written = 0;
    EXPECT_EQ(utf16_to_utf8(euro, 1, &used, two, sizeof two, &written, kUtfStrict), kUtfTargetExhausted);
    EXPECT_EQ(written, 0u);
}

TEST(SmsUtf, TextToUnitsCodes)
{
    uint16_t u[8];
    size_t count = 99;
    EXPECT_EQ(utf8_text_to_units("", u, 8, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(utf8_text_to_units("\xC3(abc", u, 8, &count), kSmsBadFirstChar);
    EXPECT_EQ(utf8_text_to_units("ab\xC3(", u, 8, &count), kSmsBadChar);
    EXPECT_EQ(utf8_text_to_units("abcdefghi", u, 8, &count), kSmsTooLong);
    EXPECT_EQ(utf8_text_to_units("\xF0\x9F\x98\x80!", u, 8, &count), 0);
    EXPECT_EQ(count, 3u);
}

// ---- sending ----

TEST(SmsSubmit, AddressField)
{
    struct Case {
        const char *number;
        int result;
        const char *hex;
    } cases[] = {
        {"+886912345678", 16, "0C91889621436587"},
        {" +886 912 345 678 ", 16, "0C91889621436587"},
        {"1234", 8, "04812143"},
        {"800123456", 14, "098108103254F6"},
        {"*100#", 10, "05811A00FB"},
        {"12345678901234567890", 24, "148121436587092143658709"},
        {"123456789012345678901", kSmsBadNumber, ""},
        {"", kSmsBadNumber, ""},
        {"+", kSmsBadNumber, ""},
        {"12;reboot", kSmsBadNumber, ""},
        {"12\"", kSmsBadNumber, ""},
        {"12\r", kSmsBadNumber, ""},
        {"++12", kSmsBadNumber, ""},
        {"12+3", kSmsBadNumber, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        char hex[32];
        EXPECT_EQ(encode_address(c.number, hex, sizeof hex), c.result);
        if (c.result > 0) {
            EXPECT_STREQ(hex, c.hex);
        }
    }
    char small[8];
    EXPECT_EQ(encode_address("1234", small, sizeof small), kSmsBadNumber);
}

TEST(SmsSubmit, Limits)
{
    std::vector<uint16_t> text(161, 'a');
    char hex[kSubmitHexSize];
    EXPECT_EQ(build_submit_pdu("+886912345678", text.data(), 161, kSmsGsm7, hex, sizeof hex), kSmsTooLong);
    int len = build_submit_pdu("+886912345678", text.data(), 160, kSmsGsm7, hex, sizeof hex);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(hex).substr(0, 30), "0011000C918896214365870000FFA0");
    EXPECT_EQ(submit_cmgs_length(len), 14 + 140);
    // 80 escaped characters are 160 septets, 81 are too many.
    std::vector<uint16_t> braces(81, '{');
    EXPECT_GT(build_submit_pdu("1", braces.data(), 80, kSmsGsm7, hex, sizeof hex), 0);
    EXPECT_EQ(build_submit_pdu("1", braces.data(), 81, kSmsGsm7, hex, sizeof hex), kSmsTooLong);
    std::vector<uint16_t> wide(71, 0x4E2D);
    ASSERT_GT(build_submit_pdu("1", wide.data(), 70, kSmsUcs2, hex, sizeof hex), 0);
    EXPECT_EQ(std::string(hex).substr(0, 24), "0011000181F10008FF8C4E2D");
    EXPECT_EQ(build_submit_pdu("1", wide.data(), 71, kSmsUcs2, hex, sizeof hex), kSmsTooLong);
    EXPECT_EQ(build_submit_pdu("1;x", wide.data(), 1, kSmsUcs2, hex, sizeof hex), kSmsBadNumber);
    char small[40];
    EXPECT_EQ(build_submit_pdu("1", text.data(), 160, kSmsGsm7, small, sizeof small), kSmsTooLong);
}

TEST(SmsSubmit, Pieces)
{
    std::vector<uint16_t> plain(320, 'x');
    EXPECT_EQ(sms_piece_length(plain.data(), 320, kSmsGsm7), 160u);
    EXPECT_EQ(sms_piece_length(plain.data() + 160, 160, kSmsGsm7), 160u);
    // Escaped characters take two septets and stay whole.
    std::vector<uint16_t> braces(100, '{');
    EXPECT_EQ(sms_piece_length(braces.data(), 100, kSmsGsm7), 80u);
    braces[0] = 'a';
    EXPECT_EQ(sms_piece_length(braces.data(), 100, kSmsGsm7), 80u) << "159 septets, then a pair";
    braces[1] = 'b';
    EXPECT_EQ(sms_piece_length(braces.data(), 100, kSmsGsm7), 81u);
    std::vector<uint16_t> wide(100, 0x4E2D);
    EXPECT_EQ(sms_piece_length(wide.data(), 100, kSmsUcs2), 70u);
    EXPECT_EQ(sms_piece_length(wide.data() + 70, 30, kSmsUcs2), 30u);
    // An emoji across the 70th unit goes whole into the next piece.
    std::vector<uint16_t> emoji(69, 0x4E2D);
    emoji.push_back(0xD83D);
    emoji.push_back(0xDE00);
    EXPECT_EQ(sms_piece_length(emoji.data(), 71, kSmsUcs2), 69u);
    emoji.resize(70);
    emoji[68] = 0xD83D;
    emoji[69] = 0xDE00;
    EXPECT_EQ(sms_piece_length(emoji.data(), 70, kSmsUcs2), 70u);
}

TEST(SmsSubmit, CdmaPayloads)
{
    uint8_t out[300];
    EXPECT_EQ(cdma_ucs2_payload("\xE4\xB8\xAD" "a", out, sizeof out), 4);
    EXPECT_EQ(hex_of(out, 4), "4E2D0061");
    ASSERT_EQ(cdma_ucs2_payload("\xF0\x9F\x98\x80", out, sizeof out), 4);
    EXPECT_EQ(hex_of(out, 4), "D83DDE00");
    std::string seventy(70, 'a'), seventy_one(71, 'a');
    EXPECT_EQ(cdma_ucs2_payload(seventy.c_str(), out, sizeof out), 140);
    EXPECT_EQ(cdma_ucs2_payload(seventy_one.c_str(), out, sizeof out), kSmsTooLong);
    EXPECT_EQ(cdma_ucs2_payload("\x80z", out, sizeof out), kSmsBadFirstChar);
    EXPECT_EQ(cdma_ucs2_payload("z\x80", out, sizeof out), kSmsBadChar);
    EXPECT_EQ(cdma_text_check(std::string(160, 'a').c_str()), 0);
    EXPECT_EQ(cdma_text_check(std::string(161, 'a').c_str()), kSmsTooLong);
}

// ---- receiving: the listing entry and the CDMA2000 answer ----

// A DELIVER from 0912345678, "hellohello", 2025/01/11 13:12:05, 27 TPDU octets.
const std::string kHello = "06917238010010" "04" "0A819021436587" "0000" "52101131215040" "0A"
                           "E8329BFD4697D9EC37";

TEST(SmsDeliver, EntryForms)
{
    struct Case {
        std::string entry;
        int result; // >= 0: parsed
    } cases[] = {
        {"+CMGL: 0,0,,27\r\n" + kHello, 0},
        {"+CMGL: 4,1,\"\",27\r\n" + kHello + "\r\n", 0},
        {"+CMGL: 17,0,27\r\n" + kHello, 0},                      // no alpha field
        {"+CMGL: 0,0,\"a,b\",27\r\n" + kHello.substr(0, 40) + "\r\n" + kHello.substr(40), 0},
        {"+CMGL: 0,0,,27\r\n" + kHello + "FFFF", 0},              // FF padding
        {"+CMGL: 0,0,,26\r\n" + kHello, kSmsMalformed},           // length one short
        {"+CMGL: 0,0,,28\r\n" + kHello, kSmsMalformed},
        {"+CMGL: 0,0,,27\r\n" + kHello + "00", kSmsMalformed},
        {"+CMGL: 0,0,,27\r\n" + kHello + "\"", kSmsMalformed},
        {"+CMGL: 0,0,,27\r\n" + kHello.substr(0, kHello.size() - 1), kSmsMalformed},
        {"+CMGL: 0,0,,27 " + kHello, kSmsMalformed},              // no line end
        {"+CMGL: x,0,,27\r\n" + kHello, kSmsMalformed},
        {"+CMGL: 70000,0,,27\r\n" + kHello, kSmsMalformed},
        {"+CMGL: 0,9,,27\r\n" + kHello, kSmsMalformed},
        {"+CMGL: 0,0,,\r\n" + kHello, kSmsMalformed},
        {"+CMGR: 0,,27\r\n" + kHello, kSmsMalformed},
        {"+CMGL: 0,0,,27\r\n" + std::string(500, '0'), kSmsNoRoom}, // over 512 bytes
        // Stored SMS-SUBMIT and a status report are not received messages.
        {"+CMGL: 1,3,,22\r\n0011000A8190214365870000FF0AE8329BFD4697D9EC37", kSmsMalformed},
        {"+CMGL: 1,1,,24\r\n0006000A8190214365875210113121504052101131215040" "00", kSmsMalformed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        SmsRecord table[kSmsRecords];
        sms_table_clear(table);
        table[0].status = 0; // the first free record is the second
        int r = parse_cmgl_entry(c.entry.data(), c.entry.size(), table);
        if (c.result < 0) {
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(sms_table_free_slot(table), 1);
            continue;
        }
        ASSERT_EQ(r, 1);
        EXPECT_STREQ(table[1].sender, "0912345678");
        EXPECT_STREQ(table[1].time_stamp, "2025/01/11 13:12:05");
        EXPECT_STREQ(table[1].text, "hellohello");
    }
}

TEST(SmsDeliver, FullTableAndRefusalKeepsTable)
{
    SmsRecord table[kSmsRecords];
    sms_table_clear(table);
    std::string entry = "+CMGL: 5,0,,27\r\n" + kHello;
    for (int k = 0; k < kSmsRecords; ++k)
        ASSERT_EQ(parse_cmgl_entry(entry.data(), entry.size(), table), k);
    EXPECT_EQ(parse_cmgl_entry(entry.data(), entry.size(), table), kSmsNoRoom);

    sms_table_clear(table);
    ASSERT_EQ(parse_cmgl_entry(entry.data(), entry.size(), table), 0);
    SmsRecord before[kSmsRecords];
    std::memcpy(before, table, sizeof table);
    std::string bad = "+CMGL: 6,0,,27\r\n" + kHello.substr(0, 60) + "G" + kHello.substr(61);
    EXPECT_EQ(parse_cmgl_entry(bad.data(), bad.size(), table), kSmsMalformed);
    EXPECT_EQ(std::memcmp(before, table, sizeof table), 0);
    SmsRecord free_record;
    std::memset(&free_record, 0, sizeof free_record);
    free_record.status = -1;
    EXPECT_EQ(std::memcmp(&table[1], &free_record, sizeof free_record), 0);
}

// A DELIVER from +18005551212 whose 7-bit user data is the given header
// (its UDHL first) and text, the fill bits after the header zero.
std::string deliver_with_header(const std::vector<uint8_t> &header, const std::string &text)
{
    size_t skip = (header.size() * 8 + 6) / 7;
    std::vector<uint8_t> septets(skip, 0);
    for (char c : text)
        septets.push_back(static_cast<uint8_t>(c));
    uint8_t octets[160];
    size_t size = pack_septets(septets.data(), septets.size(), octets);
    std::memcpy(octets, header.data(), header.size());
    char udl[3];
    std::snprintf(udl, sizeof udl, "%02X", static_cast<unsigned>(septets.size()));
    return "00" "440B918100551512F2" "0000" "11101021436500" + std::string(udl) + hex_of(octets, size);
}

// The header flag is bit 0x40 of the first octet and the header is skipped by
// its own length and fill bits, not by a fixed 7 characters.
TEST(SmsDeliver, HeaderByFlagAndLength)
{
    struct Case {
        std::vector<uint8_t> header;
        int ref, total, seq;
    } cases[] = {
        {{0x05, 0x00, 0x03, 0x4C, 0x02, 0x01}, 0x4C, 2, 1},             // 6 octets, 1 fill bit
        {{0x06, 0x08, 0x04, 0x12, 0x34, 0x03, 0x02}, 0x1234, 3, 2},     // 7 octets, no fill bit
        {{0x0A, 0x0A, 0x03, 0x00, 0x05, 0x10, 0x00, 0x03, 0x4C, 0x02, 0x02}, 0x4C, 2, 2}, // two elements
        {{0x02, 0x70, 0x00}, -1, 0, 0},                                 // no concatenation
    };
    for (const Case &c : cases) {
        std::string pdu_hex = deliver_with_header(c.header, "hello");
        SCOPED_TRACE(pdu_hex);
        SmsPdu pdu;
        ASSERT_EQ(decode_pdu(pdu_hex.data(), pdu_hex.size(), -1, &pdu), 0);
        EXPECT_STREQ(pdu.text, "hello");
        EXPECT_EQ(pdu.has_header, 1);
        EXPECT_EQ(pdu.concat_ref, c.ref);
        if (c.ref >= 0) {
            EXPECT_EQ(pdu.concat_total, c.total);
            EXPECT_EQ(pdu.concat_seq, c.seq);
        }
    }
    std::string good = deliver_with_header({0x06, 0x08, 0x04, 0x12, 0x34, 0x03, 0x02}, "hello");
    size_t ud = good.size() - 2 * 12;
    // An element running past the header, a header longer than the data.
    std::string bad = good;
    bad.replace(ud + 4, 2, "05");
    SmsPdu pdu;
    EXPECT_EQ(decode_pdu(bad.data(), bad.size(), -1, &pdu), kSmsMalformed);
    bad = good;
    bad.replace(ud, 2, "0F");
    EXPECT_EQ(decode_pdu(bad.data(), bad.size(), -1, &pdu), kSmsMalformed);
    // The flag with no user data at all.
    std::string empty = "00" "440B918100551512F2" "0000" "11101021436500" "00";
    EXPECT_EQ(decode_pdu(empty.data(), empty.size(), -1, &pdu), kSmsMalformed);
    // Reply path (0x80) is no header flag: the text is read from its first septet.
    std::string reply = "00" "840B918100551512F2" "0000" "11101021436500" "0AE8329BFD4697D9EC37";
    ASSERT_EQ(decode_pdu(reply.data(), reply.size(), -1, &pdu), 0);
    EXPECT_STREQ(pdu.text, "hellohello");
    EXPECT_EQ(pdu.has_header, 0);
}

TEST(SmsDeliver, Ucs2SurrogatesAndCodings)
{
    const std::string head = "00" "040B918100551512F2" "00";
    const std::string scts = "11101021436500";
    const std::string kHelloUd = "0AE8329BFD4697D9EC37";
    struct Case {
        std::string dcs_ud;
        int result;
        const char *text;
    } cases[] = {
        {"08" + scts + "04D83DDE00", 0, "\xF0\x9F\x98\x80"},
        {"08" + scts + "04D83D0041", 0, "\xEF\xBF\xBD" "A"},
        {"08" + scts + "02D83D", 0, "\xEF\xBF\xBD"},
        {"08" + scts + "03D83DDE", kSmsMalformed, nullptr},            // odd octets
        {"18" + scts + "0400410042", 0, "AB"},                         // UCS-2, class 0
        {"E8" + scts + "0400410042", 0, "AB"},                         // waiting, UCS-2
        {"F1" + scts + kHelloUd, 0, "hellohello"},                     // 7-bit, class 1
        {"11" + scts + kHelloUd, 0, "hellohello"},
        {"C0" + scts + kHelloUd, 0, "hellohello"},                     // waiting, discard
        {"F4" + scts + "02C3F0", 0, "Unsupport!"},                     // 8-bit
        {"24" + scts + kHelloUd, 0, "Unsupport!"},                     // compressed
        {"80" + scts + kHelloUd, 0, "Unsupport!"},                     // reserved group
        {"00" + scts + kHelloUd + "00", kSmsMalformed, nullptr},       // an octet too many
        {"00" + scts + "0BE8329BFD4697D9EC37", kSmsMalformed, nullptr}, // an octet too few
        {"00" + scts + "A1" + std::string(282, '0'), kSmsMalformed, nullptr}, // 161 septets
        {"00" + std::string("1A101021436500") + "03C3F01C", kSmsMalformed, nullptr}, // non-BCD
    };
    for (const Case &c : cases) {
        std::string pdu_hex = head + c.dcs_ud;
        SCOPED_TRACE(pdu_hex);
        SmsPdu pdu;
        int r = decode_pdu(pdu_hex.data(), pdu_hex.size(), -1, &pdu);
        ASSERT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_STREQ(pdu.text, c.text);
        }
    }
}

TEST(SmsDeliver, Addresses)
{
    struct Case {
        std::string address;
        int result;
        const char *text;
    } cases[] = {
        {"0B918100551512F2", 0, "+18005551212"},
        {"0B818100551512F2", 0, "18005551212"},
        {"0BA18100551512F2", 0, "18005551212"},
        {"0B818100551512E2", 0, "18005551212"},          // filler other than F
        {"0C918100551512F2", kSmsMalformed, nullptr},     // F is no digit
        {"04D0C3F0", 0, "Ca"},                            // alphanumeric
        {"0381BAF0", 0, "*#0"},
        {"0381DCFE", 0, "abc"},
        {"15918100551512F28100551512F2", kSmsMalformed, nullptr}, // 21 digits
        {"00" "91", 0, "+"},
    };
    for (const Case &c : cases) {
        std::string pdu_hex = "0004" + c.address + "0000" "11101021436500" "0AE8329BFD4697D9EC37";
        SCOPED_TRACE(pdu_hex);
        SmsPdu pdu;
        ASSERT_EQ(decode_pdu(pdu_hex.data(), pdu_hex.size(), -1, &pdu), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(pdu.address, c.text);
        }
    }
}

TEST(SmsCdma, Hcmgr)
{
    using namespace std::string_literals;
    struct Case {
        std::string answer;
        int result;
        const char *sender = nullptr;
        const char *time_stamp = nullptr;
        const char *text = nullptr;
    } cases[] = {
        {"\r\n^HCMGR:13800138000,2014,06,26,21,36,30,0,1,5,0,0,0,1\r\nhello\x1A\r\n\r\nOK\r\n", 0,
         "+13800138000", "2014/06/26 21:36:30", "hello"},
        {"^HCMGR: +13800138000,2014,6,2,1,3,0,0,1,2,0,0,0,1\r\nhi\r\nOK\r\n", 0, "+13800138000",
         "2014/6/2 1:3:0", "hi"},
        {"^HCMGR:10086,2014,06,26,21,36,30,0,6,8,0,0,0,1\r\n\x4E\x2D\x00\x61\xD8\x3D\xDE\x00\r\nOK\r\n"s,
         0, "+10086", "2014/06/26 21:36:30", "\xE4\xB8\xAD" "a\xF0\x9F\x98\x80"},
        {"^HCMGR:10086,2014,06,26,21,36,30,0,6,4,0,0,0,1\r\n\xDE\x00\x00\x41\r\n"s, 0, "+10086",
         "2014/06/26 21:36:30", "\xEF\xBF\xBD" "A"},
        {"^HCMGR:10086,2014,06,26,21,36,30,0,6,3,0,0,0,1\r\n\x00\x41\x00\r\n"s, kSmsMalformed},
        {"^HCMGR:10086,2014,06,26,21,36,30,0,1,50,0,0,0,1\r\nshort\r\nOK\r\n", kSmsMalformed},
        {"^HCMGR:10086,2014,06,26,21,36,30,0,1,5", kSmsMalformed},
        {"^HCMGR:10086,2014,06,26,21,36\r\nhello\r\n", kSmsMalformed},
        {"^HCMGR:10086,20x4,06,26,21,36,30,0,1,5\r\nhello\r\n", kSmsMalformed},
        {"^HCMGR:" + std::string(40, '1') + ",2014,06,26,21,36,30,0,1,5\r\nhello\r\n", kSmsMalformed},
        {"+HCMGR:10086,2014,06,26,21,36,30,0,1,5\r\nhello\r\n", kSmsMalformed},
        {"^HCMGR:10086,2014,06,26,21,36,30,0,1,5\r\n" + std::string(600, 'x'), kSmsNoRoom},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 60));
        SmsRecord table[kSmsRecords];
        sms_table_clear(table);
        int r = parse_hcmgr(c.answer.data(), c.answer.size(), 42, 1, table);
        if (c.result < 0) {
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(sms_table_free_slot(table), 0);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(table[0].index, 42);
        EXPECT_EQ(table[0].status, 1);
        EXPECT_STREQ(table[0].sender, c.sender);
        EXPECT_STREQ(table[0].time_stamp, c.time_stamp);
        EXPECT_STREQ(table[0].text, c.text);
    }
}

// ---- round trip and corruption ----

// Random texts (default table, escaped characters, Cyrillic, CJK, emoji) cut
// into pieces, built into SMS-SUBMIT PDUs and decoded again give the text
// back, piece by piece.
TEST(SmsRoundTrip, RandomTexts)
{
    // The first 19 are sent in 7-bit coding, nine of them escaped.
    const std::vector<std::string> pool = {
        "a", "Z", "0", " ", "@", "\n", "\u00A3", "\u00E9", "\u0394", "\u03A9",
        "{", "}", "[", "]", "~", "\\", "^", "|", "\u20AC",
        "\u0416", "\u044F", "\u4E2D", "\u6587", "\U0001F600", "\U0001F680", "\U00010000"};
    std::mt19937 rng(19);
    for (int round = 0; round < 400; ++round) {
        bool wide = round % 2 == 1;
        size_t n = rng() % 400;
        std::string text;
        for (size_t k = 0; k < n; ++k)
            text += pool[rng() % (wide ? pool.size() : 19)];
        SCOPED_TRACE(text);
        std::vector<uint16_t> units = units_of(text);
        SmsCoding coding = gsm7_sendable(units.data(), units.size()) ? kSmsGsm7 : kSmsUcs2;
        std::string number = "+" + std::to_string(1000000 + rng() % 90000000);
        std::string back;
        size_t at = 0;
        do {
            size_t len = sms_piece_length(units.data() + at, units.size() - at, coding);
            char hex[kSubmitHexSize];
            int r = build_submit_pdu(number.c_str(), units.data() + at, len, coding, hex, sizeof hex);
            ASSERT_GT(r, 0);
            SmsPdu pdu;
            ASSERT_EQ(decode_pdu(hex, static_cast<size_t>(r), submit_cmgs_length(r), &pdu), 0);
            EXPECT_EQ(std::string(pdu.address), number);
            back += pdu.text;
            at += len;
        } while (at < units.size());
        EXPECT_EQ(back, text);
    }
}

// Every octet of real DELIVER PDUs replaced, one at a time, by other values:
// the parse never reads outside the entry (ASan watches), and a changed
// length octet (service centre, originator, user data, header) is refused.
// The one change no structure shows is a 7-bit UDL that still needs the same
// octets (n septets and n +- 1 in ceil(7n / 8) octets).
TEST_F(PduVectors, OneOctetCorruptionsOfDeliverRows)
{
    int refused = 0, total = 0;
    for (const PduRow &r : of("DELIVER")) {
        SCOPED_TRACE(r.source);
        size_t smsc = static_cast<size_t>(hex_octet(r.pdu, 0));
        size_t fo_at = smsc + 1;
        size_t oa_at = fo_at + 1;
        size_t oa_octets = (static_cast<size_t>(hex_octet(r.pdu, oa_at)) + 1) / 2;
        size_t dcs_at = oa_at + 2 + oa_octets + 1;
        size_t udl_at = dcs_at + 8;
        bool gsm7 = r.dcs == "00" || r.dcs == "F1" || r.dcs == "11" || r.dcs == "03" || r.dcs == "C8";
        bool header = (hex_octet(r.pdu, fo_at) & 0x40) != 0;
        int udl = hex_octet(r.pdu, udl_at);
        for (size_t k = 0; k < r.pdu.size() / 2; ++k) {
            int old = hex_octet(r.pdu, k);
            for (int v : {old ^ 0x01, old ^ 0x10, old ^ 0x80, old + 2 > 255 ? 0 : old + 2, 0xFF}) {
                if (v == old)
                    continue;
                char b[3];
                std::snprintf(b, sizeof b, "%02X", v);
                std::string bad = r.pdu;
                bad.replace(2 * k, 2, b);
                std::string entry = "+CMGL: 3,0,," + std::to_string(tpdu_length(r.pdu)) + "\r\n" + bad;
                SmsRecord table[kSmsRecords];
                sms_table_clear(table);
                int got = parse_cmgl_entry(entry.data(), entry.size(), table);
                ++total;
                if (got < 0) {
                    ++refused;
                    EXPECT_EQ(sms_table_free_slot(table), 0);
                    continue;
                }
                EXPECT_LT(std::strlen(table[0].text), sizeof table[0].text);
                bool length_octet = k == 0 || k == oa_at || (header && k == udl_at + 1);
                EXPECT_FALSE(length_octet) << "octet " << k << " -> " << b;
                if (k == udl_at) {
                    EXPECT_TRUE(gsm7) << "octet " << k << " -> " << b;
                    EXPECT_EQ((v * 7 + 7) / 8, (udl * 7 + 7) / 8) << "octet " << k << " -> " << b;
                }
            }
        }
    }
    EXPECT_GT(refused, 0);
    std::printf("one-octet corruptions: %d of %d refused\n", refused, total);
}

// Hex-level damage to a listing entry: a digit replaced by a non-hex
// character, one digit dropped, one octet dropped or added.
TEST(SmsRoundTrip, HexDamageRefused)
{
    for (size_t k = 0; k < kHello.size(); ++k) {
        for (const std::string &bad :
             {kHello.substr(0, k) + "G" + kHello.substr(k + 1), kHello.substr(0, k) + kHello.substr(k + 1),
              kHello.substr(0, k) + " " + kHello.substr(k + 1)}) {
            std::string entry = "+CMGL: 0,0,,27\r\n" + bad;
            SmsRecord table[kSmsRecords];
            sms_table_clear(table);
            EXPECT_LT(parse_cmgl_entry(entry.data(), entry.size(), table), 0) << bad;
        }
        if (k % 2 == 0) {
            std::string entry = "+CMGL: 0,0,,27\r\n" + kHello.substr(0, k) + kHello.substr(k + 2);
            SmsRecord table[kSmsRecords];
            sms_table_clear(table);
            EXPECT_LT(parse_cmgl_entry(entry.data(), entry.size(), table), 0) << entry;
            entry = "+CMGL: 0,0,,27\r\n" + kHello.substr(0, k) + "00" + kHello.substr(k);
            EXPECT_LT(parse_cmgl_entry(entry.data(), entry.size(), table), 0) << entry;
        }
    }
}

} // namespace
