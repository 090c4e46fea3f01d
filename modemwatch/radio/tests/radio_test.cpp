// Radio settings: the per-card tables, and what reaches the fake modem's
// ports and the outside commands.
#include "radio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_at_daemon.h"
#include "mw_flow_fixture.h"

namespace {

constexpr unsigned int kBand = 0x001E002B;
constexpr unsigned int kPreferMode = 0x001E2150;
constexpr unsigned int kSelectName = 0x001E2280;
constexpr unsigned int kSelectAct = 0x001E2290;

TEST(RadioTables, BandCommands)
{
    struct Case {
        uint32_t vendor;
        uint32_t product;
        int value;
        const char *command; // nullptr: nothing
    };
    const Case cases[] = {
        {0x19D2, 0x1300, 0, "AT+ZBANDI=0\r"},
        {0x19D2, 0x1300, 4, "AT+ZBANDI=4\r"},
        {0x19D2, 0x1300, 5, nullptr},
        {0x19D2, 0x1300, 9, nullptr},
        {0x1C9E, 0x9603, 0, "AT+BNDPRF=896,1272,131072\r"},
        {0x1C9E, 0x9603, 1, "AT+BNDPRF=0,1024,0\r"},
        {0x1C9E, 0x9603, 2, "AT+BNDPRF=896,80,0\r"},
        {0x1C9E, 0x9603, 3, "AT+BNDPRF=0,8,0\r"},
        {0x1C9E, 0x9603, 4, "AT+BNDPRF=0,32,0\r"},
        {0x1C9E, 0x9603, 5, "AT+BNDPRF=0,128,0\r"},
        {0x1C9E, 0x9603, 6, "AT+BNDPRF=896,96,0\r"},
        {0x1C9E, 0x9603, 7, "AT+BNDPRF=0,0,131072\r"},
        {0x1C9E, 0x9603, 8, "AT+BNDPRF=0,40,0\r"},
        {0x1C9E, 0x9603, 9, "AT+BNDPRF=0,64,0\r"},
        {0x1C9E, 0x9603, 10, nullptr},
        {0x1C9E, 0x9603, -1, nullptr},
        {0x12D1, 0x1001, 1, nullptr},
    };
    for (const Case &c : cases) {
        const char *got = band_command(c.vendor, c.product, c.value);
        if (c.command == nullptr)
            EXPECT_EQ(got, nullptr) << std::hex << c.vendor << ":" << c.product << " " << c.value;
        else
            EXPECT_STREQ(got, c.command) << std::hex << c.vendor << ":" << c.product << " " << c.value;
    }
}

TEST(RadioTables, PreferredModeCommands)
{
    struct Case {
        uint32_t vendor;
        uint32_t product;
        int value;
        const char *command;
        bool data_port;
    };
    const Case cases[] = {
        {0x04CC, 0x226E, 1, "AT^SYSCONFIG=13,1,0,2\r", false},
        {0x04CC, 0x226E, 4, "AT^SYSCONFIG=2,2,0,2\r", false},
        {0x0AF0, 0x7601, 2, "AT_OPSYS=1,2\r", true},
        {0x0AF0, 0x7601, 3, nullptr, true},
        {0x0681, 0x0047, 0, "at^scfg=\"radio/band\",\"127\"\r", true},
        {0x1A8D, 0x100D, 8, "AT$PREFNETTYPE=8\r", true},
        {0x1A8D, 0x1007, 0, "AT$PREFNETTYPE=2\r", true},
        {0x1199, 0x683C, 1, "AT!SELRAT=2\r", false},
        {0x1199, 0x683C, 5, nullptr, false},
        {0x1199, 0x68A3, 4, "AT!SELRAT=3\r", false},
        {0x0408, 0xEA06, 2, "AT*QCMO=14\r", false},
        {0x19D2, 0xFFF1, 1, "AT^PREFMODE=2\r", true},
        {0x1C9E, 0x9E00, 4, "AT^PREFMODE=8\r", false},
        {0x1C9E, 0x9603, 3, "AT+MODODR=4\r", false},
        {0x19D2, 0x1300, 4, "AT+ZSNT=0,0,2\r", false},
        {0x0BDB, 0x1919, 2, "AT+CFUN=6\r", true},
        {0x13D3, 0x3366, 1, "AT+CFUN=5\r", false},
        {0x13D3, 0x3366, 3, nullptr, false},
        {0x2001, 0x7D04, 2, "AT+ERAT=1\r", false},
        {0x12D1, 0x1001, 0, nullptr, false},
    };
    for (const Case &c : cases) {
        bool data_port = !c.data_port;
        const char *got = prefer_mode_command(c.vendor, c.product, c.value, &data_port);
        if (c.command == nullptr) {
            EXPECT_EQ(got, nullptr) << std::hex << c.vendor << ":" << c.product << " " << c.value;
            continue;
        }
        EXPECT_STREQ(got, c.command) << std::hex << c.vendor << ":" << c.product << " " << c.value;
        EXPECT_EQ(data_port, c.data_port) << std::hex << c.vendor << ":" << c.product;
    }
}

TEST(RadioTables, OperatorNameCheck)
{
    for (const char *ok : {"Vodafone", "46692", "", "AT&T", "O2 - de"})
        EXPECT_TRUE(operator_name_ok(ok)) << ok;
    for (const char *bad : {"a\"b", "x\r", "x\rAT+CFUN=0", "tab\there", "\x7f", "\x1b[0m"})
        EXPECT_FALSE(operator_name_ok(bad)) << bad;
}

class RadioFlow : public ModemFlow {};

TEST_F(RadioFlow, SettingsReachTheirPorts)
{
    struct Case {
        uint32_t vendor;
        uint32_t product;
        int band; // -1: key missing
        int mode;
        std::vector<std::string> at;
        std::vector<std::string> data;
        std::string calls;
    };
    const Case cases[] = {
        {0x1199, 0x683C, -1, 5, {}, {}, ""},
        {0x19D2, 0x1300, 9, -1, {}, {}, ""},
        {0x1C9E, 0x9603, 9, -1, {"AT+BNDPRF=0,64,0"}, {}, ""},
        {0x1C9E, 0x9603, 2, 3, {"AT+BNDPRF=896,80,0", "AT+MODODR=4"}, {}, ""},
        {0x19D2, 0x1300, 3, 0, {"AT+ZBANDI=3", "AT+ZSNT=0,0,0"}, {}, ""},
        {0x0AF0, 0x7601, 1, 1, {}, {"AT_OPSYS=0,2"}, ""},
        {0x05C6, 0x9011, -1, 2, {}, {}, "Qmi_set -prefmode 3G\n"},
        {0x05C6, 0x9011, -1, 5, {}, {}, "Qmi_set -prefmode LTE\n"},
        {0x05C6, 0x9011, -1, 6, {}, {"AT+COPS=0,,,7"}, ""},
        {0x05C6, 0x9011, -1, 3, {}, {}, ""},
        {0x05C6, 0x9025, -1, 5, {}, {"AT+CGATT=0", "AT+COPS=0,,,7", "AT+CGATT=1"}, ""},
        {0x1435, 0x0918, -1, 2, {}, {"AT+CGATT=0", "AT+COPS=0,,,2", "AT+CGATT=1"}, ""},
        {0x05C6, 0x9046, -1, 0, {}, {"AT+COPS=0"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.vendor) + ":" + std::to_string(c.product) + " band " +
                     std::to_string(c.band) + " mode " + std::to_string(c.mode));
        fresh();
        ASSERT_TRUE(start("", c.vendor, c.product));
        if (c.band >= 0)
            set_int(kBand, c.band);
        if (c.mode >= 0)
            set_int(kPreferMode + kI, c.mode);
        set_band_selection(kI, c.vendor, c.product, "/dev/ttyUSB0", "/dev/ttyUSB1");
        set_prefer_mode(kI, c.vendor, c.product, "/dev/ttyUSB0", "/dev/ttyUSB1");
        EXPECT_EQ(commands(kAt), c.at);
        EXPECT_EQ(commands(kData), c.data);
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST_F(RadioFlow, ManualNetworkSelection)
{
    struct Case {
        std::string name;
        int act;
        std::string answer; // JSON text of the modem's answer
        std::vector<std::string> sent;
        std::string file;
    };
    const Case cases[] = {
        {"Vodafone", 2, R"("\r\nOK\r\n")", {"AT+COPS=1,0,\"Vodafone\",2"},
         "AT+COPS=1,0,\"Vodafone\",2\r, result = AT+COPS=1,0,\"Vodafone\",2\r\r\nOK\r\n"},
        {"46692", 7, R"("\r\n+CME ERROR: no network service\r\n")", {"AT+COPS=1,0,\"46692\",7"},
         "AT+COPS=1,0,\"46692\",7\r, result = AT+COPS=1,0,\"46692\",7\r\r\n+CME ERROR: no network "
         "service\r\n"},
        {"x\",0\rAT+CFUN=0", 2, R"("\r\nOK\r\n")", {}, "<missing>"},
        {"Tab\tName", 2, R"("\r\nOK\r\n")", {}, "<missing>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // The answer is given for the exact command the name makes.
        std::string key = "AT+COPS=1,0,\\\"" + c.name + "\\\"," + std::to_string(c.act);
        ASSERT_TRUE(start(R"("answers": {")" + (c.sent.empty() ? std::string("X") : key) +
                              "\": " + c.answer + "}",
                          0x12D1, 0x1001));
        set_str(kSelectName + kI, c.name);
        set_int(kSelectAct + kI, c.act);
        set_network_select(kU, kI, "/dev/ttyUSB0");
        EXPECT_EQ(commands(kData), c.sent);
        EXPECT_TRUE(commands(kAt).empty());
        EXPECT_EQ(file("/tmp/2_network_select_ret"), c.file);
    }
}

} // namespace
