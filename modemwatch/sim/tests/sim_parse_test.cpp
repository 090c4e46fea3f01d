// The SIM and PIN answer parsers: real captured answers beside malformed
// ones.
#include <gtest/gtest.h>

#include <string>

#include "at_vectors.h"
#include "imsi_parse.h"
#include "sim_parse.h"

namespace {

constexpr int kAgain = kSimAskAgain;

// What the two rule sets make of the captured PIN status answers.
struct CpinCapture {
    const char *source;
    int general;
    int strict;
};
const CpinCapture kCpinCaptures[] = {
    {"linux-mobile-broadband/ModemManager:src/tests/test-modem-helpers.c:5214", kSimAbsent, kSimAbsent},
    {"linux-mobile-broadband/ModemManager:src/tests/test-modem-helpers.c:5215", kSimPinNeeded, kSimPinNeeded},
    // PUK2 and PIN2 guard other functions than the SIM as a whole.
    {"linux-mobile-broadband/ModemManager:src/tests/test-modem-helpers.c:5216", kSimUnknown, kSimUnknown},
    {"linux-mobile-broadband/ModemManager:src/tests/test-modem-helpers.c:5217", kSimUnknown, kSimUnknown},
    {"linux-mobile-broadband/ModemManager:src/tests/test-modem-helpers.c:5218", kSimUnknown, kSimUnknown},
    {"linux-mobile-broadband/ModemManager:src/tests/test-modem-helpers.c:5219", kSimUnknown, kSimUnknown},
    {"linux-mobile-broadband/ModemManager:src/tests/test-modem-helpers.c:5220", kSimUnknown, kSimUnknown},
    {"pmoerenhout/at-commander:at-commander-module/at-commander-module-3gpp/src/test/java/com/github/"
     "pmoerenhout/atcommander/module/_3gpp/commands/PinResponseTest.java:14",
     kSimPinNeeded, kSimPinNeeded},
    {"gammu/gammu:tests/at-dispatch.c:67", kSimUsable, kSimUsable},
    {"gammu/gammu:tests/at-dispatch.c:71", kSimUsable, kSimUsable},
    {"faucamp/python-gsmmodem:test/fakemodems.py:165", kSimUsable, kSimUsable},
    {"faucamp/python-gsmmodem:test/fakemodems.py:181", kSimPinNeeded, kSimPinNeeded},
    {"linux-mobile-broadband/ModemManager:src/plugins/tests/gsm-port.conf:40", kSimUsable, kSimUsable},
    // Error answers a card gives to any command.
    {"faucamp/python-gsmmodem:test/fakemodems.py:16", kSimAbsent, kSimAbsent},
    {"faucamp/python-gsmmodem:test/fakemodems.py:26", kSimAbsent, kSimAbsent},
    {"faucamp/python-gsmmodem:test/fakemodems.py:35", kAgain, kAgain},
};

TEST(SimParse, CapturedPinStatusAnswers)
{
    const auto captures = load_at_vectors();
    if (captures.empty())
        GTEST_SKIP() << "shared test material missing: " << at_vectors_path()
                     << " (set the CMake cache variable ROUTER_SHARED_DIR to the shared folder)";
    for (const auto &row : kCpinCaptures) {
        SCOPED_TRACE(row.source);
        const AtVector *found = nullptr;
        for (const auto &v : captures)
            if (v.source == row.source)
                found = &v;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(parse_cpin_answer(found->answer.c_str(), false), row.general);
        EXPECT_EQ(parse_cpin_answer(found->answer.c_str(), true), row.strict);
    }
    // Every captured PIN status answer has its row above.
    for (const auto &v : captures) {
        if (v.command != "AT+CPIN?")
            continue;
        bool listed = false;
        for (const auto &row : kCpinCaptures)
            listed = listed || v.source == row.source;
        EXPECT_TRUE(listed) << v.source;
    }
}

TEST(SimParse, PinStatusAnswers)
{
    const std::string long_word(300, 'X');
    const struct {
        std::string answer;
        int general;
        int strict;
    } cases[] = {
        {"AT+CPIN?\r\r\n+CPIN:READY\r\n\r\nOK\r\n", kSimUsable, kSimUsable},
        {"\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n", kSimPinNeeded, kSimPinNeeded},
        {"\r\n+CPIN: sim puk\r\n", kSimPinNeeded, kSimPinNeeded},
        {"\r\n+CPIN: Sim Pin\r\n", kSimPinNeeded, kSimPinNeeded},
        // The strict rules take READY only alone or as the second word.
        {"\r\n+CPIN: SIM READY\r\n", kSimUnknown, kSimUsable},
        {"\r\n+CPIN: READY NOW\r\n", kSimUsable, kSimUnknown},
        {"\r\n+CPIN: NOTREADY\r\n", kSimUsable, kSimUsable},
        {"\r\n+CPIN: ready\r\n", kSimUnknown, kSimUnknown},
        {"+CPIN:", kSimUnknown, kSimUnknown},
        {"+CPIN:\r\nSIM PIN\r\n", kSimUnknown, kSimUnknown},
        {"+CPIN: SIM\r\n", kSimUnknown, kSimUnknown},
        {"+CPIN: " + long_word + " " + long_word, kSimUnknown, kSimUnknown},
        {"\r\n+CME ERROR: SIM busy\r\n", kAgain, kAgain},
        {"\r\n+CME ERROR: SIM not inserted\r\n", kAgain, kAgain},
        {"\r\n+CME ERROR: 10\r\n", kAgain, kAgain},
        {"\r\n+CME ERROR: 14\r\n", kAgain, kAgain},
        {"\r\n+CME ERROR: 140\r\n", kSimAbsent, kSimAbsent},
        {"\r\n+CME ERROR: SIM failure\r\n", kSimAbsent, kSimAbsent},
        {"\r\nERROR\r\n", kSimAbsent, kSimAbsent},
        {"\r\nOK\r\n", kSimUnknown, kSimUnknown},
        {"", kSimUnknown, kSimUnknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 60));
        EXPECT_EQ(parse_cpin_answer(c.answer.c_str(), false), c.general);
        EXPECT_EQ(parse_cpin_answer(c.answer.c_str(), true), c.strict);
    }
    EXPECT_EQ(parse_cpin_answer(nullptr, false), kSimUnknown);
}

TEST(SimParse, Chv1Flags)
{
    const struct {
        const char *answer;
        bool ok;
        const char *flags;
    } cases[] = {
        {"\r\n$$CHV1: 1,0,1,0\r\n\r\nOK\r\n", true, "1010"},
        {"AT$$CHV1?\r\r\n$$CHV1: 0,1,0,1\r\nOK\r\n", true, "0101"},
        {"$$CHV1:1, 0 ,1,1", true, "1011"},
        {"$$CHV1: 1,0,1", false, nullptr},
        {"$$CHV1: 1,0,,1", false, nullptr},
        {"$$CHV1: 10,0,1,1", false, nullptr},
        {"$$CHV1: ", false, nullptr},
        {"\r\nERROR\r\n", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        Chv1Flags f{};
        ASSERT_EQ(parse_chv1_flags(c.answer, &f), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string({f.sim, f.blocked, f.third, f.pin}), c.flags);
        }
    }
}

TEST(SimParse, Chv1PinEntryAnswer)
{
    const struct {
        const char *answer;
        int result;
    } cases[] = {
        {"$$CHV1: 1\r\n\r\nOK\r\n", 1},
        {"\r\n$$CHV1: 1\r\n", 1},
        {"AT$$CHV1=1234\r\r\n$$CHV1: 1\r\nOK\r\n", 1},
        {"\r\n$$CHV1: 0\r\n", 0},
        {"AT$$CHV1=1234\r\r\n$$CHV1: 2\r\n", 0},
        {"\r\nERROR\r\n", -1},
        {"OK\r\n$$CHV1: 1\r\n", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(chv1_entry_result(c.answer), c.result);
    }
}

TEST(SimParse, VendorPinQueries)
{
    EXPECT_EQ(parse_cad_answer("\r\n+CAD: 1\r\n\r\nOK\r\n"), kSimUsable);
    EXPECT_EQ(parse_cad_answer("\r\n+CAD: 0\r\n\r\nOK\r\n"), kSimPinNeeded);
    EXPECT_EQ(parse_cad_answer("AT+CAD?\r\r\n+CAD: 1\r\n"), kSimUsable);
    EXPECT_EQ(parse_cad_answer("\r\nERROR\r\n"), kSimUnknown);
    EXPECT_EQ(parse_cad_answer(""), kSimUnknown);

    const struct {
        const char *answer;
        bool ok;
        int state;
        int tries;
    } cases[] = {
        {"*SKT*PIN:0,3\r\nOK\r\n", true, 0, 3},
        {"\r\n*SKT*PIN: 5, 2\r\n", true, 5, 2},
        {"*SKT*PIN:1,3", true, 1, 3},
        {"*SKT*PIN:1", false, 0, 0},
        {"*SKT*PIN:,3", false, 0, 0},
        {"*SKT*PIN:99999999999,3", false, 0, 0},
        {"ERROR", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        int state = -7;
        int tries = -7;
        ASSERT_EQ(parse_skt_pin(c.answer, &state, &tries), c.ok);
        if (c.ok) {
            EXPECT_EQ(state, c.state);
            EXPECT_EQ(tries, c.tries);
        }
    }
}

TEST(SimParse, NumberAfterTag)
{
    const struct {
        const char *answer;
        const char *tag;
        bool ok;
        int value;
    } cases[] = {
        {"\r\n+CFUN: 1\r\n\r\nOK\r\n", "CFUN:", true, 1},
        {"AT+CFUN?\r\r\n+CFUN:0\r\nOK\r\n", "CFUN:", true, 0},
        {"\r\n+CRM: 2\r\n", "CRM:", true, 2},
        {"\r\n+CRM: \r\n", "CRM:", false, 0},
        {"\r\n+CRM: -1\r\n", "CRM:", false, 0},
        {"\r\nERROR\r\n", "CRM:", false, 0},
        {"+CFUN: 99999999999", "CFUN:", false, 0},
        {"+CME ERROR: 14", "+CME ERROR:", true, 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        int v = -7;
        ASSERT_EQ(parse_number_after(c.answer, c.tag, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(SimParse, CimiAnswers)
{
    const std::string far = std::string(60, ' ') + "460001234567890";
    const struct {
        std::string answer;
        bool ok;
        const char *imsi;
    } cases[] = {
        {"AT+CIMI\r\r\n460001234567890\r\n\r\nOK\r\n", true, "460001234567890"},
        {"\r\n310150123456789\r\n\r\nOK\r\n", true, "310150123456789"},
        {"\r\n+CIMI: 24201\r\n", true, "24201"},
        {"AT+CIMI\r\r\n\r\nOK\r\n", false, ""},  // nothing but OK after the echo
        {"AT+CIMI\r\n", false, ""},              // under 5 characters after the echo
        {"AT+CIMI\r\r\n+CME ERROR: 10\r\n", false, ""},
        {"\r\nERROR\r\n", false, ""},
        {"\r\n1234\r\n", false, ""},                 // too short for an IMSI
        {"\r\n4600012345678901\r\n", false, ""},     // too long for an IMSI
        {far, false, ""},                            // starts beyond 60 characters
        {std::string(59, ' ') + "46000123", true, "46000123"},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        char imsi[kImsiSize] = "junk";
        ASSERT_EQ(parse_cimi_answer(c.answer.c_str(), imsi, sizeof imsi), c.ok);
        EXPECT_STREQ(imsi, c.imsi);
    }
    char small[8] = "junk";
    EXPECT_FALSE(parse_cimi_answer("\r\n460001234567890\r\n", small, sizeof small));
    EXPECT_STREQ(small, "");
}

TEST(SimParse, ProviderNames)
{
    const struct {
        const char *answer;
        const char *imsi;
    } cases[] = {
        {"*GW*UIM:HSPN::esia\r\nOK\r\n", "510990000"},
        {"*GW*UIM:HSPN::TELKOMFlex\r\nOK\r\n", "510000000"},
        {"*GW*UIM:HSPN:: \"mobile-8\"\r\nOK\r\n", "510280000"},
        {"*GW*UIM:HSPN::INDOSAT\r\n\r\nOK\r\n", "510030000"},
        {"*GW*UIM:HSPN::Other\r\nOK\r\n", nullptr},
        {"*GW*UIM:HSPN::esia\r\n", nullptr},  // no OK
        {"*GW*UIM:HSPN:esia\r\nOK\r\n", nullptr},
        {"ERROR", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        const char *imsi = hspn_provider_imsi(c.answer);
        if (c.imsi == nullptr) {
            EXPECT_EQ(imsi, nullptr);
        } else {
            EXPECT_STREQ(imsi, c.imsi);
        }
    }
}

TEST(SimParse, PinValidity)
{
    for (const char *good : {"1234", "0000", "12345678"})
        EXPECT_TRUE(pin_is_valid(good)) << good;
    for (const char *bad : {"", "123", "123456789", "12a4", "12 34", "1234\r", "12\"4", "1234\"\r",
                            "+CPIN", "-123", "١٢٣٤"})
        EXPECT_FALSE(pin_is_valid(bad)) << bad;
    EXPECT_FALSE(pin_is_valid(nullptr));
}

TEST(SimParse, PinFrameText)
{
    char out[17];
    ASSERT_EQ(pin_frame_text("1234", "ff", out, sizeof out), 0);
    EXPECT_STREQ(out, "31323334ffffffff");
    ASSERT_EQ(pin_frame_text("90871234", "00", out, sizeof out), 0);
    EXPECT_STREQ(out, "3930383731323334");
    ASSERT_EQ(pin_frame_text("00000", "00", out, sizeof out), 0);
    EXPECT_STREQ(out, "3030303030000000");
    EXPECT_EQ(pin_frame_text("12\"4", "ff", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(pin_frame_text("123456789", "ff", out, sizeof out), -1);
    EXPECT_EQ(pin_frame_text("1234", "f", out, sizeof out), -1);
    char small[16];
    EXPECT_EQ(pin_frame_text("1234", "ff", small, sizeof small), -1);
}

} // namespace
