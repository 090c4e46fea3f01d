// libwwan against the fake modem on real ptys, and the daemon's small system
// helpers (time base, outside commands, files).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_modem_fixture.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "mw_time.h"
#include "wwan.h"

namespace {

long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

class WwanExchange : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(modem.start(root.path, R"({"ports": {"ttyUSB0": "data", "ttyUSB2": "at"},
            "model": "E1750", "csq": "21,99"})"));
    }
    TempRoot root;
    FakeModem modem;
    char answer[kAnswerSize];
};

TEST_F(WwanExchange, AnswersCarryEchoLinesAndFinalResult)
{
    struct Case {
        const char *command;
        const char *answer;
    } cases[] = {
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"AT+CSQ\r", "AT+CSQ\r\r\n+CSQ: 21,99\r\n\r\nOK\r\n"},
        {"AT+CGMM\r", "AT+CGMM\r\r\nE1750\r\n\r\nOK\r\n"},
        {"AT+NOSUCH?\r", "AT+NOSUCH?\r\r\nERROR\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        int n = send_AT_command("/dev/ttyUSB2", c.command, answer, sizeof answer, 0, 300000);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.answer)));
        EXPECT_STREQ(answer, c.answer);
    }
    // Echo off: only the answer lines.
    ASSERT_GT(send_AT_command("/dev/ttyUSB2", "ATE0\r", answer, sizeof answer, 0, 300000), 0);
    ASSERT_GT(send_AT_command("/dev/ttyUSB2", "AT+CSQ\r", answer, sizeof answer, 0, 300000), 0);
    EXPECT_STREQ(answer, "\r\n+CSQ: 21,99\r\n\r\nOK\r\n");
    std::string log = modem.transcript("ttyUSB2");
    EXPECT_NE(log.find("< AT+CSQ\\r\n"), std::string::npos) << log;
}

TEST_F(WwanExchange, SilenceEndsAfterTheIdleTimeOutWithNothing)
{
    modem.set(R"({"answers": {"AT+QUIET": null}})");
    auto t0 = std::chrono::steady_clock::now();
    std::memset(answer, 'x', sizeof answer);
    EXPECT_EQ(send_AT_command("/dev/ttyUSB2", "AT+QUIET\r", answer, sizeof answer, 0, 300000), 9);
    EXPECT_STREQ(answer, "AT+QUIET\r") << "only the echo came";
    modem.set(R"({"silent": true})");
    EXPECT_EQ(send_AT_command("/dev/ttyUSB2", "AT\r", answer, sizeof answer, 0, 300000), 0);
    EXPECT_STREQ(answer, "");
    EXPECT_LT(elapsed_ms(t0), 5000);
}

TEST_F(WwanExchange, LongAnswerIsCutToTheBufferAndTerminated)
{
    std::string big(3000, 'A');
    modem.set(R"({"echo": false, "answers": {"AT+BIG": ")" + big + R"("}})");
    char small[100];
    std::memset(small, 'x', sizeof small);
    char guard[16];
    std::memset(guard, 'G', sizeof guard);
    int n = send_AT_command("/dev/ttyUSB2", "AT+BIG\r", small, sizeof small, 0, 300000);
    EXPECT_EQ(n, 99);
    EXPECT_EQ(small[99], '\0');
    EXPECT_EQ(std::string(small), big.substr(0, 99));
    for (char g : guard)
        EXPECT_EQ(g, 'G');
    // A one-byte buffer only ever holds the terminator.
    char one = 'x';
    EXPECT_EQ(send_AT_command("/dev/ttyUSB2", "AT\r", &one, 1, 0, 200000), 0);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(send_AT_command("/dev/ttyUSB2", "AT\r", nullptr, 0, 0, 200000), -1);
}

TEST_F(WwanExchange, JunkAndSlowAnswersAreTakenWithinTheBuffer)
{
    modem.control(R"({"op": "junk", "port": "ttyUSB2", "bytes": 20000})");
    int n = send_AT_command("/dev/ttyUSB2", "AT\r", answer, sizeof answer, 0, 300000);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, static_cast<int>(sizeof answer) - 1);
    EXPECT_EQ(answer[n], '\0');
    // Dribbled byte by byte, 20 ms apart: the idle time-out restarts with
    // every byte.
    modem.set(R"({"byte_delay_ms": 20, "echo": false})");
    n = send_AT_command("/dev/ttyUSB2", "AT\r", answer, sizeof answer, 0, 200000);
    EXPECT_STREQ(answer, "\r\nOK\r\n");
}

TEST_F(WwanExchange, ClosedPortFailsWithoutHanging)
{
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_NE(modem.close_port("ttyUSB2"), "");
    int n = send_AT_command("/dev/ttyUSB2", "AT\r", answer, sizeof answer, 0, 300000);
    EXPECT_TRUE(n == -1 || n == 0) << n;
    EXPECT_STREQ(answer, "");
    EXPECT_EQ(send_AT_command("/dev/ttyUSB9", "AT\r", answer, sizeof answer, 0, 300000), -1);
    EXPECT_LT(elapsed_ms(t0), 5000);
    ASSERT_NE(modem.reopen_port("ttyUSB2"), "");
    EXPECT_GT(send_AT_command("/dev/ttyUSB2", "AT\r", answer, sizeof answer, 0, 300000), 0);
    EXPECT_NE(std::strstr(answer, "OK\r\n"), nullptr);
}

TEST(WwanCard, ProductStringAndInterfaceNamesAnswerCheck3gCard)
{
    TempRoot root;
    FakeModem modem;
    ASSERT_TRUE(modem.start(root.path, R"({"vendor": "05c6", "product": "9025",
        "product_string": "Qualcomm CDMA Technologies MSM",
        "interfaces": ["Data Interface", "Diagnostic Port"], "ports": {"ttyUSB2": "at"}})"));
    EXPECT_NE(check_3g_card(0x05C6, 0x9025, "Data Interface"), 0);
    EXPECT_NE(check_3g_card(0x05C6, 0x9025, "CDMA"), 0);
    EXPECT_EQ(check_3g_card(0x05C6, 0x9025, "USB Modem"), 0);
    EXPECT_EQ(check_3g_card(0x05C6, 0x9026, "Data Interface"), 0);
    EXPECT_EQ(check_3g_card(0x05C6, 0x9025, ""), 0);
}

TEST(WwanCard, BadModelNames)
{
    struct Case {
        const char *name;
        int bad;
    } cases[] = {
        {"E1750", 0},        {"MF627", 0},         {"Novatel XU870", 0}, {"", 1},
        {"   ", 1},          {"OK", 1},            {"ERROR", 1},         {" ERROR ", 1},
        {"+CME ERROR: 10", 1}, {"E17\r50", 1},     {"E17\x01", 1},       {"\xff\xfe", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_bad_card_model_name(c.name) != 0, c.bad != 0) << '"' << c.name << '"';
    EXPECT_NE(is_bad_card_model_name(nullptr), 0);
}

TEST(MwSys, WriteFileReplacesALinkInsteadOfFollowingIt)
{
    TempRoot root;
    std::filesystem::create_directories(root.path + "/tmp");
    std::string victim = root.path + "/victim";
    {
        std::ofstream(victim) << "keep";
    }
    ASSERT_EQ(symlink(victim.c_str(), (root.path + "/tmp/ntfyd_ready_0").c_str()), 0);
    ASSERT_EQ(mw_write_file("/tmp/ntfyd_ready_0", "1"), 0);
    std::ifstream vf(victim);
    std::string v((std::istreambuf_iterator<char>(vf)), std::istreambuf_iterator<char>());
    EXPECT_EQ(v, "keep");
    struct stat st;
    ASSERT_EQ(lstat((root.path + "/tmp/ntfyd_ready_0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream rf(root.path + "/tmp/ntfyd_ready_0");
    std::string r((std::istreambuf_iterator<char>(rf)), std::istreambuf_iterator<char>());
    EXPECT_EQ(r, "1");
    EXPECT_EQ(mw_write_file("/no/such/dir/file", "1"), -1);
}

TEST(MwSys, RunTakesArgumentsLiterallyAndKillsAtTheTimeLimit)
{
    TempRoot root;
    std::string out = root.path + "/out";
    const char *const echo_args[] = {"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh",
                                     "a b;$(id)", out.c_str(), nullptr};
    EXPECT_EQ(mw_run(echo_args, 10), 0);
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "a b;$(id)");
    const char *const fail[] = {"false", nullptr};
    EXPECT_EQ(mw_run(fail, 10), 1);
    const char *const missing[] = {"no-such-command-here", nullptr};
    EXPECT_EQ(mw_run(missing, 10), -1);
    auto t0 = std::chrono::steady_clock::now();
    const char *const slow[] = {"sleep", "30", nullptr};
    EXPECT_EQ(mw_run(slow, 1), -1);
    EXPECT_LT(elapsed_ms(t0), 10000);
}

TEST(MwTime, ScaledTimeOutsKeepAFloor)
{
    // The divisor is read once per process; without it nothing changes.
    long d = mw_time_divisor();
    long s = 0;
    long us = 700000;
    mw_scale_timeout(&s, &us);
    if (d == 1) {
        EXPECT_EQ(s, 0);
        EXPECT_EQ(us, 700000);
    } else {
        EXPECT_EQ(s * 1000000 + us, std::max(700000 / d, 100000L));
    }
    s = 0;
    us = 5000;
    mw_scale_timeout(&s, &us);
    EXPECT_EQ(us, 5000) << "short exchanges are never shortened further";
}

} // namespace
