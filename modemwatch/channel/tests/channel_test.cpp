// The AT request datagram, the request server, the own tty exchange and the
// initial command set, against the fake modem and a real database.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "at_channel.h"
#include "at_request.h"
#include "cfgdb.h"
#include "fake_modem_fixture.h"
#include "init_commands.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "mw_time.h"

namespace {

std::string datagram(int32_t ts, int32_t tus, const std::string &device, const std::string &command)
{
    AtRequest r;
    std::memset(&r, 0, sizeof r);
    r.caller_pid = 4242;
    r.caller_fd = 7;
    r.timeout_s = ts;
    r.timeout_us = tus;
    std::memcpy(r.device, device.data(), std::min(device.size(), sizeof r.device));
    std::memcpy(r.command, command.data(), std::min(command.size(), sizeof r.command));
    return std::string(reinterpret_cast<const char *>(&r), sizeof r);
}

const char *const kOwn[] = {"/dev/ttyUSB2", "/dev/ttyUSB0"};

int parse(const std::string &d, AtRequest *r, size_t len = kAtRequestSize)
{
    return parse_at_request(reinterpret_cast<const unsigned char *>(d.data()),
                            std::min(len, d.size()), kOwn, 2, r);
}

TEST(AtRequestParse, FieldsTerminatedTimeOutClampedDeviceOwn)
{
    AtRequest r;
    ASSERT_EQ(parse(datagram(1, 500000, "/dev/ttyUSB2", "AT+CSQ\r"), &r), kAtRequestOk);
    EXPECT_EQ(r.caller_pid, 4242);
    EXPECT_EQ(r.timeout_s, 1);
    EXPECT_EQ(r.timeout_us, 500000);
    EXPECT_STREQ(r.device, "/dev/ttyUSB2");
    EXPECT_STREQ(r.command, "AT+CSQ\r");
    EXPECT_EQ(parse(datagram(1, 0, "/dev/ttyUSB0", "AT\r"), &r), kAtRequestOk);

    struct Clamp {
        int32_t s, us, want_s, want_us;
    } clamps[] = {
        {-1, 0, 0, 0},        {0, -5, 0, 0},       {100, 0, 30, 0},  {30, 999999, 30, 0},
        {0, 5000000, 5, 0},   {2147483647, 999999, 30, 0},           {-2147483647 - 1, 0, 0, 0},
        {29, 999999, 29, 999999},
    };
    for (const Clamp &c : clamps) {
        SCOPED_TRACE(std::to_string(c.s) + "," + std::to_string(c.us));
        ASSERT_EQ(parse(datagram(c.s, c.us, "/dev/ttyUSB2", "AT\r"), &r), kAtRequestOk);
        EXPECT_EQ(r.timeout_s, c.want_s);
        EXPECT_EQ(r.timeout_us, c.want_us);
    }

    // Fields that fill their width are cut by one byte, never read past.
    std::string full = datagram(1, 0, std::string(32, 'D'), std::string(128, 'C'));
    ASSERT_EQ(parse(full, &r), kAtRequestForeignDevice);
    EXPECT_EQ(std::strlen(r.device), 31u);
    EXPECT_EQ(std::strlen(r.command), 127u);

    EXPECT_EQ(parse(datagram(1, 0, "/dev/ttyUSB3", "AT\r"), &r), kAtRequestForeignDevice);
    EXPECT_EQ(parse(datagram(1, 0, "/dev/ttyUSB2/../sda", "AT\r"), &r), kAtRequestForeignDevice);
    EXPECT_EQ(parse(datagram(1, 0, "/dev/ttyUSB2", ""), &r), kAtRequestEmpty);
    EXPECT_EQ(parse(datagram(1, 0, "", "AT\r"), &r), kAtRequestEmpty);

    // A short datagram: what it does not reach is zero.
    ASSERT_EQ(parse(datagram(3, 0, "/dev/ttyUSB2", "AT\r"), &r, 20), kAtRequestEmpty);
    EXPECT_EQ(r.timeout_s, 3);
    EXPECT_STREQ(r.device, "/dev");
    EXPECT_STREQ(r.command, "");
    EXPECT_EQ(parse(std::string(), &r, 0), kAtRequestEmpty);
    const char *const none[] = {"", nullptr};
    EXPECT_EQ(parse_at_request(reinterpret_cast<const unsigned char *>(full.data()), full.size(),
                               none, 2, &r),
              kAtRequestForeignDevice);
}

// A daemon's view of one modem on port 0, slot 0, with its database.
class ChannelFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The submit exchange waits 7 s more for its second answer.
        setenv("MODEMWATCH_TIME_DIVISOR", "20", 0);
        std::filesystem::create_directories(root.path + "/tmp");
        std::filesystem::create_directories(root.path + "/var");
        mw_cdb = open_cfgdb(nullptr, 0);
        ASSERT_GE(mw_cdb, 0);
        mw_usb = 0;
        mw_slot = 0;
        std::memset(&usb_modem[0], 0, sizeof usb_modem[0]);
        std::strcpy(usb_modem[0].modem_link, "ttyUSB0");
        std::strcpy(usb_modem[0].modem2_link, "ttyUSB2");
        std::strcpy(usb_modem[0].at_device, "/dev/ttyUSB2");
        mw_init_commands_reset();
    }
    void TearDown() override
    {
        if (mw_at_sock >= 0)
            close(mw_at_sock);
        mw_at_sock = -1;
        if (client >= 0)
            close(client);
        close_cfgdb(mw_cdb);
        mw_cdb = -1;
    }
    bool start(const std::string &extra = "")
    {
        return modem.start(root.path, R"({"ports": {"ttyUSB0": "data", "ttyUSB2": "at"})" + extra +
                                          "}");
    }
    void open_client()
    {
        client = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un me = {};
        me.sun_family = AF_UNIX;
        std::snprintf(me.sun_path, sizeof me.sun_path, "%s/tmp/client", root.path.c_str());
        ASSERT_EQ(bind(client, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    }
    // Sends one request, serves it, returns the reply.
    std::string request(const std::string &device, const std::string &command, int32_t us,
                        int *served = nullptr)
    {
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s/tmp/socket-s0", root.path.c_str());
        std::string d = datagram(0, us, device, command);
        EXPECT_EQ(sendto(client, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
        int r = mw_serve_at_request(mw_at_sock);
        if (served != nullptr)
            *served = r;
        char buf[kAnswerSize];
        struct pollfd p = {client, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return "(none)";
        ssize_t n = recv(client, buf, sizeof buf, 0);
        return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
    }
    int32_t key(unsigned int k)
    {
        int32_t v = -1;
        read_cfgdb(mw_cdb, k, &v, sizeof v, CDB_R_0xFF);
        return v;
    }
    TempRoot root;
    FakeModem modem;
    int client = -1;
};

TEST_F(ChannelFixture, RequestServerAnswersCountsTimeOutsAndResets)
{
    ASSERT_TRUE(start(R"(, "answers": {"AT+QUIET": null}, "echo": false)"));
    mw_at_sock = mw_at_socket_open(0);
    ASSERT_GE(mw_at_sock, 0);
    struct stat st;
    ASSERT_EQ(stat((root.path + "/tmp/socket-s0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    open_client();
    EXPECT_EQ(mw_serve_at_request(mw_at_sock), 0) << "nothing waiting";

    int served = 0;
    EXPECT_EQ(request("/dev/ttyUSB2", "AT+CSQ\r", 200000, &served), "\r\n+CSQ: 18,99\r\n\r\nOK\r\n");
    EXPECT_EQ(served, 200000);

    const std::string to("_AT_ERROR_TO_", 14);
    const std::string too_many("_AT_ERROR_TOO_MANY_TIME_", 25);
    for (int k = 1; k <= 11; ++k)
        EXPECT_EQ(request("/dev/ttyUSB2", "AT+QUIET\r", 30000), to) << k;
    EXPECT_EQ(request("/dev/ttyUSB2", "AT+QUIET\r", 30000), too_many);
    EXPECT_EQ(request("/dev/ttyUSB2", "AT+QUIET\r", 30000), too_many);
    int32_t on = 1;
    ASSERT_GE(write_cfgdb(mw_cdb, 0x8002F006, &on, sizeof on, CDB_W_ZERO), 0);
    EXPECT_EQ(request("/dev/ttyUSB2", "AT+QUIET\r", 30000), to);
    on = 0;
    ASSERT_GE(write_cfgdb(mw_cdb, 0x8002F006, &on, sizeof on, CDB_W_ZERO), 0);
    EXPECT_EQ(request("/dev/ttyUSB2", "AT+QUIET\r", 30000), too_many);
    // One answered request starts the count again.
    EXPECT_EQ(request("/dev/ttyUSB0", "AT\r", 200000), "\r\nOK\r\n");
    EXPECT_EQ(request("/dev/ttyUSB2", "AT+QUIET\r", 30000), to);

    // Another device is refused (not sent anywhere) and does not count.
    size_t before = modem.transcript("ttyUSB2").size();
    EXPECT_EQ(request("/dev/ttyS0", "AT\r", 30000), to);
    EXPECT_EQ(modem.transcript("ttyUSB2").size(), before);
}

TEST_F(ChannelFixture, OwnExchangeSubmitsPayloadOnlyAfterThePrompt)
{
    ASSERT_TRUE(start());
    char answer[8192];
    int n = mw_tty_submit_3gpp("/dev/ttyUSB2", "AT+CMGS=18\r", "0011000B916407281553F80000AA0AE8",
                               answer, sizeof answer, 0, 300000);
    EXPECT_GT(n, 0);
    EXPECT_NE(std::strstr(answer, "+CMGS: 1"), nullptr) << answer;
    std::string log = modem.transcript("ttyUSB2");
    EXPECT_NE(log.find("< 0011000B916407281553F80000AA0AE8\\x1a"), std::string::npos) << log;

    n = mw_tty_submit_cdma("/dev/ttyUSB2", "AT^HCMGS=\"13800000000\"\r", "hello", 1, 5, answer,
                           sizeof answer, 0, 300000);
    EXPECT_NE(std::strstr(answer, "^HCMGS: 2"), nullptr) << answer;

    // Without the echo the modem's acceptance is not seen: no payload.
    char small[512];
    ASSERT_GT(mw_at("/dev/ttyUSB2", "ATE0\r", small, sizeof small, 0, 300000), 0);
    size_t before = modem.transcript("ttyUSB2").size();
    n = mw_tty_submit_3gpp("/dev/ttyUSB2", "AT+CMGS=18\r", "PAYLOAD", answer, sizeof answer, 0,
                           300000);
    EXPECT_GE(n, 0);
    EXPECT_EQ(modem.transcript("ttyUSB2").substr(before).find("PAYLOAD"), std::string::npos);
    // The modem still waits for a payload: ESC cancels it.
    EXPECT_GE(mw_at("/dev/ttyUSB2", "\x1b", small, sizeof small, 0, 100000), 0);

    modem.set(R"({"echo": true, "answers": {"AT+CMGL=4": "\r\n+CMGL: 1,1,,24\r\n0891\r\n\r\nOK\r\n"}})");
    static char listing[20480];
    n = mw_tty_list("/dev/ttyUSB2", "AT+CMGL=4\r", listing, sizeof listing, 0, 300000);
    EXPECT_NE(std::strstr(listing, "+CMGL: 1,1,,24"), nullptr) << listing;

    EXPECT_EQ(mw_tty_list("/dev/ttyUSB7", "AT\r", listing, sizeof listing, 0, 100000), -1);
    EXPECT_EQ(mw_tty_submit_cdma("/dev/ttyUSB7", "AT\r", "x", 1, 1, answer, sizeof answer, 0, 1000),
              -1);
}

TEST_F(ChannelFixture, InitialCommandSetPerCardClass)
{
    ASSERT_TRUE(start(R"(, "cpms": [3, 50])"));
    // 05C6:9025 runs five items; the CPMS answer's numbers are stored.
    EXPECT_EQ(mw_init_commands(0, 0x05C6, 0x9025, "/dev/ttyUSB2"), 0);
    std::string log = modem.transcript("ttyUSB2");
    size_t at = 0;
    for (const char *cmd : {"AT+CPIN?", "ATE1", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CNMI=2,1",
                            "AT+CREG=1", "AT+CGREG=1"}) {
        at = log.find(std::string("< ") + cmd + "\\r", at);
        EXPECT_NE(at, std::string::npos) << cmd << "\n" << log;
    }
    EXPECT_EQ(key(0x801E2401), 3);
    EXPECT_EQ(key(0x801E2601), 50);
    std::ifstream lock(root.path + "/var/sms_0/sim_lock");
    std::string text((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "1");
    // Done items are not sent again.
    size_t before = log.size();
    EXPECT_EQ(mw_init_commands(0, 0x05C6, 0x9025, "/dev/ttyUSB2"), 0);
    EXPECT_EQ(modem.transcript("ttyUSB2").substr(before).find("ATE1"), std::string::npos);

    // A card that answers ERROR to ATE1 keeps that item undone, run after run.
    mw_init_commands_reset();
    modem.set(R"({"answers": {"ATE1": "\r\nERROR\r\n"}})");
    EXPECT_EQ(mw_init_commands(0, 0x04CC, 0x231F, "/dev/ttyUSB2"), 1);
    before = modem.transcript("ttyUSB2").size();
    EXPECT_EQ(mw_init_commands(0, 0x04CC, 0x231F, "/dev/ttyUSB2"), 1);
    std::string again = modem.transcript("ttyUSB2").substr(before);
    EXPECT_NE(again.find("< ATE1"), std::string::npos);
    EXPECT_EQ(again.find("CPMS"), std::string::npos);
    EXPECT_EQ(again.find("CNMI"), std::string::npos);

    // A CDMA2000 card without SMS storage (cdma family): the two cards of
    // that kind run no item at all.
    mw_init_commands_reset();
    before = modem.transcript("ttyUSB2").size();
    EXPECT_EQ(mw_init_commands(0, 0x19D2, 0xFFED, "/dev/ttyUSB2"), 0);
    std::string cdma = modem.transcript("ttyUSB2").substr(before);
    EXPECT_EQ(cdma.find("ATE1"), std::string::npos) << cdma;
}

TEST_F(ChannelFixture, SimNotReadyAtTheInitialCommandsServesRequestsOnly)
{
    ASSERT_TRUE(start(R"(, "sim": {"state": "pin"})"));
    mw_at_sock = mw_at_socket_open(0);
    ASSERT_GE(mw_at_sock, 0);
    open_client();
    // It never returns: run it in a child and talk to it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mw_init_commands(0, 0x12D1, 0x1001, "/dev/ttyUSB2");
        _exit(3);
    }
    struct sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s/tmp/socket-s0", root.path.c_str());
    std::string d = datagram(0, 200000, "/dev/ttyUSB2", "AT\r");
    ASSERT_EQ(sendto(client, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
    char buf[512];
    struct pollfd p = {client, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0);
    ssize_t n = recv(client, buf, sizeof buf, 0);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "it returned";
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("OK"), std::string::npos);
    EXPECT_EQ(key(0x801E1301), 1) << "service type none";
    std::ifstream lock(root.path + "/var/sms_0/sim_lock");
    std::string text((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "0");
    EXPECT_EQ(modem.transcript("ttyUSB2").find("ATE1"), std::string::npos);
}

} // namespace
