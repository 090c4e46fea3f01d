#include "parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Integers in host order, as the database keeps them.
Bytes ne32(uint32_t v)
{
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

Bytes ne16(uint16_t v)
{
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}

struct ValueCase {
    const char *text;
    int cap;
    int want; // length, or -1
    Bytes bytes;
};

TEST(ParseValue, Table)
{
    const ValueCase cases[] = {
        {"\"abc", 64, 4, {'a', 'b', 'c', 0}},
        {"\"", 64, 1, {0}},
        {"\"a b\"", 64, 5, {'a', ' ', 'b', '"', 0}},
        {"\"abc", 3, -1, {}},
        {"5@2", 64, 2, ne16(5)},
        {"0x1ff@1", 64, 1, {0xFF}},
        {"5@3", 64, -1, {}},
        {"{192.168.1.1}", 64, 4, {0xC0, 0xA8, 0x01, 0x01}},
        {"{10,0,0,1}", 64, 4, {10, 0, 0, 1}},
        {"{256.0.0.1}", 64, -1, {}},
        {"{1.2.3}", 64, -1, {}},
        {"{1.2.3.4", 64, -1, {}},
        {"@4 1 0x2 03", 64, 4, {1, 2, 3, 0}},
        {"@3", 64, 3, {0, 0, 0}},
        {"@2 1 2 3", 64, -1, {}},
        {"@65 1", 64, -1, {}},
        {"@", 64, -1, {}},
        {"0x12345678", 64, 4, ne32(0x12345678)},
        {"-1", 64, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"010", 64, 4, ne32(8)},
        {"12", 2, -1, {}},
        {"abc", 64, -1, {}},
        {"12x", 64, -1, {}},
        {"", 64, -1, {}},
    };
    for (const auto &c : cases) {
        Bytes out(static_cast<size_t>(c.cap), 0xAA);
        int n = parse_value(c.text, out.data(), c.cap);
        EXPECT_EQ(n, c.want) << c.text;
        if (n >= 0) {
            out.resize(static_cast<size_t>(n));
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(ParseValue, EmptyValuesNeedNoBuffer)
{
    // Found by fuzzing: zero bytes into a zero-sized buffer.
    EXPECT_EQ(parse_value("@0", nullptr, 0), 0);
    EXPECT_EQ(parse_value("@0 \x15", nullptr, 0), -1);
    EXPECT_EQ(parse_value("\"", nullptr, 0), -1);
}

TEST(DumpLine, FormatsAndParsesBack)
{
    const Bytes v = {0x00, 0xAB, 0x7F};
    const std::string line = format_dump_line(0x0030000A, v.data(), 3);
    EXPECT_EQ(line, "0030000A   3 00AB7F\n");
    EXPECT_EQ(format_dump_line(0x80000001, nullptr, 0), "80000001   0 \n");

    Bytes out(16);
    unsigned int key = 0;
    ASSERT_EQ(parse_dump_line(line.data(), line.size(), &key, out.data(), 16), 3);
    EXPECT_EQ(key, 0x0030000Au);
    out.resize(3);
    EXPECT_EQ(out, v);

    // Four-digit lengths use column 8 too.
    Bytes big(0x1234, 0x5A);
    const std::string long_line = format_dump_line(1, big.data(), 0x1234);
    EXPECT_EQ(long_line.substr(0, 13), "000000011234 ");
    Bytes back(0x1234);
    EXPECT_EQ(parse_dump_line(long_line.data(), long_line.size(), &key, back.data(), 0x1234), 0x1234);
    EXPECT_EQ(back, big);
}

TEST(DumpLine, RejectsMalformedLines)
{
    const char *bad[] = {
        "0030000A   3 00AB",      // shorter than its length
        "0030000A   3 00AB7F00",  // longer
        "0030000A   3 00AG7F",    // not hex
        "003000    3 00AB7F",     // short key
        "0030000A   300AB7F",     // no blank at column 12
        "0030000A     ",          // no length
        "",
    };
    Bytes out(64);
    unsigned int key;
    for (const char *line : bad)
        EXPECT_EQ(parse_dump_line(line, std::strlen(line), &key, out.data(), 64), -1) << line;
    const char *fits_not = "00000001   5 0102030405";
    EXPECT_EQ(parse_dump_line(fits_not, std::strlen(fits_not), &key, out.data(), 4), -1);
}

} // namespace
