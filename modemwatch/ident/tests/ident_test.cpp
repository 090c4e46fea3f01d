// Identification: the card tables and corrections, the model name asked of
// the fake modem, and the information round with its scores.
#include "ident.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib_at_daemon.h"
#include "mw_flow_fixture.h"

namespace {

constexpr unsigned int kModelName = 0x801E0D01;
constexpr unsigned int kErrorCode = 0x801E1101;
constexpr unsigned int kProfile = 0x001E2210;
constexpr unsigned int kRadioRestart = 0x001E0033;

TEST(IdentTables, ModelNameByProfileAndCard)
{
    struct Case {
        int profile;
        uint32_t vendor;
        uint32_t product;
        bool usb_modem;
        ModelSource source;
        const char *name;
    };
    const ModelSource T = ModelSource::kTable;
    const ModelSource A = ModelSource::kAskModem;
    const ModelSource K = ModelSource::kKeep;
    const Case cases[] = {
        {2, 0x1A8D, 0x1003, false, T, "C-100"},
        {2, 0x1A8D, 0x100D, false, T, "C-321"},
        {2, 0x1A8D, 0x2006, false, T, "C-331"},
        {2, 0x1A8D, 0x1002, false, A, nullptr}, // the family's own answer
        {0, 0x1A8D, 0x1002, false, T, "BandLuxe"},
        {0, 0x1A8D, 0x1003, false, T, "BandLuxe"},
        {2, 0x0482, 0x0204, false, T, "iBurst USB Modem"}, // profile 2, other cards: the list
        {23, 0x04E8, 0x6761, false, T, "Samsung SWC-U200"},
        {23, 0x12D1, 0x1001, false, T, "Huawei E1550"},
        {23, 0x1C9E, 0x9603, false, T, "Flyer U12"},
        {23, 0x22DE, 0x6801, false, T, "Wetelecom WMD-200A"},
        {23, 0x12D1, 0x1003, false, A, nullptr},
        {23, 0x0482, 0x0204, false, K, nullptr}, // profile 23 keeps what it has
        {10, 0x16D5, 0x6502, false, T, "Anydata modem"},
        {10, 0x19D2, 0xFFFF, false, T, "ZTE modem"},
        {10, 0x1EDF, 0x6003, false, T, "Skylink modem"},
        {24, 0x1199, 0x6856, false, T, "AirCard 875U"},
        {24, 0x230D, 0x0001, false, T, "Zoom 3G+ modem"},
        {0, 0x230D, 0x0001, false, T, "LW272/273"},
        {0, 0x1199, 0x6856, false, T, "Sierra AC881U"},
        {0, 0x1199, 0x6820, false, T, "Sierra AC875"},
        {0, 0x1199, 0x68A3, false, A, nullptr}, // other Sierra cards ask
        {0, 0x16D5, 0x6501, false, T, "ADU-300/ADU-310"},
        {0, 0x12D1, 0x1C05, false, T, "Huawei E173S "},
        {0, 0x1EDF, 0x6003, false, T, "Withtelcom WMU-100A/Airplus MCD-800 "},
        {0, 0x19D2, 0xFFFE, false, T, "ZTE modem"},
        {0, 0x230D, 0x000D, false, T, "IT-ST3G"},
        {0, 0x19D2, 0x0257, false, T, "ZTE MF821"},
        {0, 0x1C9E, 0x9000, true, T, "HSPA Modem"},
        {0, 0x1C9E, 0x9000, false, A, nullptr},
        {0, 0x0EAB, 0x511F, false, A, nullptr}, // the dongle family's card: its own answer
        {0, 0x12D1, 0x1001, false, A, nullptr},
        {18, 0x0482, 0x0204, false, T, "iBurst USB Modem"},
    };
    for (const Case &c : cases) {
        const ModelChoice got = choose_model_name(c.profile, c.vendor, c.product, c.usb_modem);
        const std::string what = std::to_string(c.profile) + " " + std::to_string(c.vendor) + ":" +
                                 std::to_string(c.product);
        EXPECT_EQ(got.source, c.source) << what;
        if (c.name != nullptr) {
            ASSERT_NE(got.name, nullptr) << what;
            EXPECT_STREQ(got.name, c.name) << what;
        }
    }
}

TEST(IdentTables, Corrections)
{
    struct Case {
        int profile;
        uint32_t vendor;
        uint32_t product;
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {20, 0x19D2, 0x0039, "MF102D-1", "DWM-152"},
        {20, 0x19D2, 0x0039, "MF112", "DWM-156"},
        {20, 0x19D2, 0x0039, "MF626", "D-Link modem"},
        {20, 0x16D8, 0x6803, "CNU680 x", "CNU680 x"}, // profile 20: only its own card
        {23, 0x12D1, 0x1003, "E1550", "Huawei E1550"},
        {23, 0x12D1, 0x1003, "E220", "Huawei E220"},
        {23, 0x12D1, 0x1003, "K3765", "Huawei modem"},
        {0, 0x16D8, 0x6803, "CNU680-x", "CNU-680"},
        {0, 0x16D8, 0x6803, "CDU680", "CDU-680"},
        {0, 0x16D8, 0x6803, "Other", "Other"},
        {0, 0x16D8, 0x7006, "4, CGU-629 rev", "CGU-629"},
        {0, 0x16D8, 0x7006, "6, CGU-629C", "CGU-629C"},
        {0, 0x1A8D, 0x1002, "C-120 v2", "C-120"},
        {0, 0x1A8D, 0x1002, "2090", "C-100"},
        {0, 0x1A8D, 0x1002, "X", "BandLuxe"},
        {0, 0x1C9E, 0x9603, "W14C", "W14"},
        {0, 0x1C9E, 0x9603, "U12", "HSPA USB MODEM"},
        {0, 0x106C, 0x3718, "UML290VWB", "UML290VW"},
        {0, 0x106C, 0x3718, "UML295", "4G MODEM"},
        {0, 0x19D2, 0x0412, "ZTE TW-3G/4G/LTE box", "TW-3G/4G/LTE"},
        {0, 0x19D2, 0x0412, "MF60", "MF60"},
        {0, 0x2020, 0x1008, "anything", "anything"}, // the family's names are the modem's own
    };
    for (const Case &c : cases) {
        char name[64];
        std::strcpy(name, c.in);
        correct_model_name(c.profile, c.vendor, c.product, name, sizeof name);
        EXPECT_STREQ(name, c.out) << c.profile << " " << c.in;
    }
}

class IdentFlow : public ModemFlow {};

TEST_F(IdentFlow, ModelNameFromTheModem)
{
    struct Case {
        uint32_t vendor;
        uint32_t product;
        int profile;
        std::string members;
        const char *stored; // nullptr: none
        int result;
        std::string name;
        int error; // -12345: not written
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        // No model line in ATEI, "ERROR" to AT+CGMM: AT+GMM.
        {0x1234, 0x5678, 0,
         R"("answers": {"ATEI": "\r\nManufacturer: X\r\n\r\nOK\r\n", "AT+CGMM": "\r\nERROR\r\n",
                        "AT+GMM": "\r\n+GMM: K3765\r\n\r\nOK\r\n"})",
         nullptr, 0, "K3765", -12345, {"ATEI", "AT+CGMM", "AT+GMM"}},
        {0x1234, 0x5678, 0, R"("echo": false, "model": "MF626")", nullptr, 0, "MF626", -12345,
         {"ATEI", "AT+CGMM"}},
        {0x1234, 0x5678, 0, R"("answers": {"AT+CGMM": "\r\n+CGMM: E173\r\n\r\nOK\r\n"}, "echo": false)",
         nullptr, 0, "E173", -12345, {"ATEI", "AT+CGMM"}},
        {0x0FCE, 0xD0CF, 0, R"("echo": false, "model": "K800")", nullptr, 0, "K800", -12345,
         {"ATEI", "AT+GMM"}},
        {0x1C9E, 0x9603, 0, R"("answers": {"ATEI": "\r\nManufacturer: x\r\nModel: W14C\r\n\r\nOK\r\n"})",
         nullptr, 0, "W14", -12345, {"ATEI"}},
        {0x12D1, 0x1003, 23, R"("answers": {"ATEI": "\r\nModel: E220\r\n\r\nOK\r\n"})", nullptr, 0,
         "Huawei E220", -12345, {"ATEI"}},
        // A modem that does not answer keeps the stored name, else "N/A".
        {0x1234, 0x5678, 0, R"("silent": true)", "Old Name", 0, "Old Name", -12345,
         {"ATEI", "AT+CGMM"}},
        {0x1234, 0x5678, 0, R"("silent": true)", nullptr, -1, "N/A", 3, {"ATEI", "AT+CGMM"}},
        {0x1234, 0x5678, 0, R"("answers": {"ATEI": "\r\nERROR\r\n", "AT+CGMM": "\r\nERROR\r\n", "AT+GMM": "\r\nERROR\r\n"})",
         nullptr, -1, "N/A", 3, {"ATEI", "AT+CGMM", "AT+GMM"}},
        // An unusable name is not taken.
        {0x1234, 0x5678, 0, R"("echo": false, "answers": {"ATEI": "", "AT+CGMM": "\r\n+CGMM: OK\r\n"})",
         "Old Name", -1, "Old Name", -12345, {"ATEI", "AT+CGMM"}},
        {0x1234, 0x5678, 0, R"("echo": false, "answers": {"ATEI": "", "AT+CGMM": "OK"})", nullptr, -1,
         "<missing>", -12345, {"ATEI", "AT+CGMM"}},
        // Cards of the tables are not asked.
        {0x1199, 0x6850, 0, "", nullptr, 0, "Sierra AC880", -12345, {}},
        {0x0482, 0x0204, 23, "", "Kept", 0, "Kept", -12345, {}},
        {0x0482, 0x0204, 23, "", nullptr, -1, "<missing>", -12345, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        fresh();
        ASSERT_TRUE(start(c.members, c.vendor, c.product));
        set_int(kProfile + kI, c.profile);
        if (c.stored != nullptr)
            set_str(kModelName + kI, c.stored);
        EXPECT_EQ(get_card_model_name(kI, "/dev/ttyUSB1", c.vendor, c.product, 1, 0), c.result);
        EXPECT_EQ(key_str(kModelName + kI), c.name);
        EXPECT_EQ(key_int(kErrorCode + kI), c.error);
        EXPECT_EQ(commands(), c.commands);
    }
}

TEST_F(IdentFlow, UsbModemCardIsAskedForItsInterfaces)
{
    ASSERT_TRUE(start(R"("product_string": "HSPA USB Modem", "interfaces": ["Data Interface"])",
                      0x1C9E, 0x9000));
    EXPECT_EQ(get_card_model_name(kI, "/dev/ttyUSB1", 0x1C9E, 0x9000, 1, 0), 0);
    EXPECT_EQ(key_str(kModelName + kI), "HSPA Modem");
    EXPECT_TRUE(commands().empty());
}

// The round's report lines are printed.
std::string run_round(int *total)
{
    testing::internal::CaptureStdout();
    *total = get_modem_info(2, 1); // the fixture's port and slot
    return testing::internal::GetCapturedStdout();
}

TEST_F(IdentFlow, RoundScores)
{
    struct Case {
        std::string members;
        int total;
        const char *report; // nullptr: no report line
    };
    const Case cases[] = {
        {R"("model": "MF626", "csq": 20, "cops": {"name": "Vodafone", "act": 2})", 9,
         "get all modem info!!\n"},
        {R"("model": "MF626", "csq": 20, "cops": {"name": ""})", 4, "can not get network_name!!\n"},
        {R"("model": "MF626", "csq": 99, "cops": {"name": "V", "act": 2})", 6,
         "can not get signal_strength!!\n"},
        {R"("echo": false, "answers": {"ATEI": null, "AT+CGMM": "OK"}, "csq": 20, "cops": {"name": "V", "act": 2})",
         8, "can not get model_name!!\n"},
        {R"("silent": true)", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        fresh();
        ASSERT_TRUE(start(c.members, 0x1234, 0x5678));
        set_int(kProfile + kI, 0);
        int total = -1;
        const std::string out = run_round(&total);
        EXPECT_EQ(total, c.total);
        for (const char *line :
             {"can not get signal_strength and network_name!!\n", "can not get model_name and network_name!!\n",
              "can not get network_name!!\n", "can not get model_name and signal_strength!!\n",
              "can not get signal_strength!!\n", "can not get model_name!!\n", "get all modem info!!\n"})
            EXPECT_EQ(out.find(line) != std::string::npos,
                      c.report != nullptr && std::strcmp(line, c.report) == 0)
                << line;
    }
}

TEST_F(IdentFlow, FailingStagesTryFiveTimesOrTwice)
{
    struct Case {
        uint32_t vendor;
        uint32_t product;
        size_t tries;
    };
    for (const Case &c : {Case{0x1234, 0x5678, 5}, Case{0x106C, 0x3718, 2}, Case{0x1410, 0xB001, 2}}) {
        fresh();
        ASSERT_TRUE(start(R"("silent": true)", c.vendor, c.product));
        int total = -1;
        (void)run_round(&total);
        EXPECT_EQ(total, 0);
        size_t atei = 0;
        size_t csq = 0;
        for (const std::string &cmd : commands()) {
            atei += cmd == "ATEI";
            csq += cmd == "AT+CSQ";
        }
        EXPECT_EQ(atei, c.tries) << c.vendor;
        EXPECT_EQ(csq, c.tries) << c.vendor;
    }
}

TEST_F(IdentFlow, RadioRestartsOfTheZteCard)
{
    // Setting missing (or 255): the radio is switched off and on after each failed try.
    ASSERT_TRUE(start(R"("silent": true)", 0x19D2, 0x1300));
    int total = -1;
    (void)run_round(&total);
    size_t off = 0;
    for (const std::string &cmd : commands())
        off += cmd == "AT+CFUN=0";
    EXPECT_EQ(off, 15u);
    EXPECT_EQ(calls(), "");

    // Otherwise the outside commands reload the module, in the background.
    fresh();
    ASSERT_TRUE(start(R"("silent": true)", 0x19D2, 0x1300));
    set_int(kRadioRestart, 1);
    (void)run_round(&total);
    std::string seen;
    for (int k = 0; k < 100; ++k) {
        seen = calls();
        if (seen.size() >= 15 * std::strlen("hotplug unload\n"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    size_t hotplug = 0;
    size_t usblist = 0;
    for (size_t at = seen.find("hotplug unload\n"); at != std::string::npos; at = seen.find("hotplug unload\n", at + 1))
        ++hotplug;
    for (size_t at = seen.find("usblist unload\n"); at != std::string::npos; at = seen.find("usblist unload\n", at + 1))
        ++usblist;
    EXPECT_EQ(hotplug, 10u);
    EXPECT_EQ(usblist, 5u);
    for (const std::string &cmd : commands())
        EXPECT_NE(cmd, "AT+CFUN=0");
}

TEST_F(IdentFlow, Profile18AsksAgainWithinABound)
{
    ASSERT_TRUE(start(R"("silent": true)", 0x0BDB, 0x1234));
    set_int(kProfile + kI, 18);
    int total = -1;
    const std::string out = run_round(&total);
    EXPECT_EQ(total, 0);
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("RETRY get card info!!\n"), static_cast<size_t>(kProfile18Tries));
    EXPECT_EQ(count("RETRY get signal_strength!!\n"), static_cast<size_t>(kProfile18Tries));
    EXPECT_EQ(count("RETRY get network name!!\n"), static_cast<size_t>(kProfile18Tries));
    EXPECT_EQ(out.find("get all modem info"), std::string::npos);

    // An answering modem ends each loop at once.
    fresh();
    ASSERT_TRUE(start(R"("model": "MF626", "csq": 20, "cops": {"name": "V", "act": 2})", 0x1234, 0x5678));
    set_int(kProfile + kI, 18);
    const std::string ok = run_round(&total);
    EXPECT_EQ(total, 9);
    EXPECT_EQ(ok.find("RETRY"), std::string::npos);
}

} // namespace
