// The status query, its answer parser and the one-shot signal strength and
// network name readers, against the fake modem and a temporary database.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <string>
#include <vector>

#include "lib_at_daemon.h"
#include "mw_flow_fixture.h"
#include "status.h"

namespace {

constexpr unsigned int kOperatorName = 0x801E1001;
constexpr unsigned int kPortOperator = 0x80550190;
constexpr unsigned int kServiceType = 0x801E1301;
constexpr unsigned int kMtkServiceType = 0x801E1300;
constexpr unsigned int kNetworkType = 0x805501A0;
constexpr unsigned int kRadioText = 0x801E3E01;
constexpr unsigned int kPacketReg = 0x801E1901;
constexpr unsigned int kCircuitReg = 0x801E1A01;
constexpr unsigned int kSignalRaw = 0x801E0F01;
constexpr unsigned int kSignalPercent = 0x801E0E01;
constexpr unsigned int kConnection = 0x801E0701;
constexpr unsigned int kProfile = 0x001E2210;

class StatusFlow : public ModemFlow {
  protected:
    static constexpr int i = kI;
    static constexpr int u = kU;
};

// The command list by card class, and what the answers write.
TEST_F(StatusFlow, QueryPerCardClass)
{
    struct Case {
        uint32_t vendor;
        uint32_t product;
        std::vector<std::string> commands;
        int service_type; // COPS gives 0 on every card; ERAT (4) gives 2 on MTK cards
        const char *radio_text;
    };
    const Case cases[] = {
        {0x12D1, 0x1001, {"AT+COPS?", "AT+CSQ", "AT+CGREG?", "AT+CREG?"}, 0, "<missing>"},
        {0x2001, 0x7D04,
         {"AT+COPS?", "AT+CGREG?", "AT+CSQ", "AT+CREG?", "AT+ERAT?", "AT+CGACT?"}, 2, "HSDPA"},
        {0x2020, 0x4002,
         {"AT+COPS?", "AT+CGREG?", "AT+CSQ", "AT+CREG?", "AT+ERAT?", "AT+CGACT?"}, 2, "HSDPA"},
        {0x0408, 0xEA47, {"AT+COPS?", "AT+CGREG?", "AT+CSQ", "AT+CREG?", "AT+CGACT?"}, 0,
         "<missing>"},
        {0x2001, 0x7D01, {"AT+COPS?", "AT+CSQ", "AT+CGREG?", "AT+CREG?", "AT+ERAT?"}, 2, "HSDPA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.vendor) + ":" + std::to_string(c.product));
        fresh();
        ASSERT_TRUE(start(R"("echo": true, "csq": 15, "creg": [0, 1], "cgreg": [0, 5],
                             "cops": {"name": "46692", "act": 0},
                             "answers": {"AT+ERAT?": "\r\n+ERAT: 4,0\r\n\r\nOK\r\n"})",
                          c.vendor, c.product));
        query_3g_status();
        EXPECT_EQ(commands(), c.commands);
        EXPECT_TRUE(commands(kData).empty());
        EXPECT_EQ(key_str(kOperatorName + i), "Chunghwa Telecom");
        EXPECT_EQ(key_str(kPortOperator + u), "Chunghwa Telecom");
        EXPECT_EQ(key_int(kSignalRaw + i), 15);
        EXPECT_EQ(key_int(kSignalPercent + i), 48);
        EXPECT_EQ(key_int(kPacketReg + i), 5);
        EXPECT_EQ(key_int(kCircuitReg + i), 1);
        EXPECT_EQ(file("/var/config_2/3g_register_status"), "5");
        EXPECT_EQ(file("/var/config_2/3g_voice_register_status"), "1");
        EXPECT_EQ(key_int(kServiceType + i), c.service_type);
        EXPECT_EQ(key_int(kNetworkType + u), c.service_type);
        EXPECT_EQ(key_str(kRadioText + i), c.radio_text);
    }
}

// Without a modem: the answer parser alone over the database.
class StatusParser : public ModemFlow {
  protected:
    void SetUp() override
    {
        ModemFlow::SetUp();
        usb_modem[kU] = UsbModem{};
        usb_modem[kU].vendor = 0x12D1;
        usb_modem[kU].product = 0x1001;
        mw_usb = kU;
        mw_slot = kI;
    }
};

TEST_F(StatusParser, CsqValues)
{
    struct Case {
        const char *answer;
        int raw; // -12345: not written
        int percent;
    };
    const Case cases[] = {
        {"\r\n+CSQ: 99,99\r\n\r\nOK\r\n", 99, 0},
        {"\r\n+CSQ: 31,99\r\n\r\nOK\r\n", 31, 100},
        {"\r\n+CSQ: 15,99\r\n\r\nOK\r\n", 15, 48},
        {"\r\n+CSQ: 45,99\r\n\r\nOK\r\n", 45, 45},
        {"AT+CSQ\r\r\n+CSQ: 0,99\r\n\r\nOK\r\n", 0, 0},
        {"\r\n+CSQ: 150,99\r\n", -12345, 100}, // never above 100
        {"\r\n+CSQ: -4,99\r\n", -12345, 0},    // never below 0
    };
    for (const Case &c : cases) {
        set_int(0x801E0F01 + kI, -12345);
        parse_status_answer(c.answer);
        EXPECT_EQ(key_int(kSignalRaw + kI), c.raw) << c.answer;
        EXPECT_EQ(key_int(kSignalPercent + kI), c.percent) << c.answer;
    }
}

TEST_F(StatusParser, OperatorAndRegistrationLines)
{
    parse_status_answer("AT+COPS?\r\r\n+COPS: 0,2,\"46692\",2\r\n\r\nOK\r\n");
    EXPECT_EQ(key_str(kOperatorName + kI), "Chunghwa Telecom");
    EXPECT_EQ(key_str(kPortOperator + kU), "Chunghwa Telecom");
    EXPECT_EQ(key_int(kServiceType + kI), 2);
    EXPECT_EQ(key_int(kNetworkType + kU), 2);

    parse_status_answer("\r\n+COPS: 0,0,\"Telstra Mobile\"\r\n\r\nOK\r\n");
    EXPECT_EQ(key_str(kOperatorName + kI), "Telstra");
    EXPECT_EQ(key_int(kServiceType + kI), 2); // no number after the name: unchanged

    usb_modem[kU].query_now = 0;
    parse_status_answer("\r\n+COPS: 0\r\n\r\nOK\r\n");
    EXPECT_EQ(usb_modem[kU].query_now, 1);

    struct Reg {
        const char *answer;
        int query_now;
        int state;
    };
    const Reg regs[] = {
        {"\r\n+CGREG: 2,0\r\n\r\nOK\r\n", 1, 0},
        {"\r\n+CGREG: 0,1\r\n\r\nOK\r\n", 0, 1},
        {"\r\n+CGREG: 1,0\r\n\r\nOK\r\n", 1, 0},
        {"\r\n+CGREG: 5\r\n", 1, 5},
        {"\r\n+CGREG: 1,\"8BE3\",\"00002B5D\",3\r\n", 0, 5}, // state not there: nothing changes
    };
    for (const Reg &r : regs) {
        usb_modem[kU].query_now = 0;
        parse_status_answer(r.answer);
        EXPECT_EQ(usb_modem[kU].query_now, r.query_now) << r.answer;
        EXPECT_EQ(key_int(kPacketReg + kI), r.state) << r.answer;
        EXPECT_EQ(file("/var/config_2/3g_register_status"), std::to_string(r.state)) << r.answer;
    }
    parse_status_answer("\r\n+CREG: 0,5\r\n\r\nOK\r\n");
    EXPECT_EQ(key_int(kCircuitReg + kI), 5);
    EXPECT_EQ(file("/var/config_2/3g_voice_register_status"), "5");
}

TEST_F(StatusParser, RadioTechnologyAndContext)
{
    usb_modem[kU].vendor = 0x2001;
    usb_modem[kU].product = 0x7D04;
    parse_status_answer("\r\n+ERAT: 5,0\r\n\r\nOK\r\n");
    EXPECT_EQ(key_str(kRadioText + kI), "HSUPA");
    EXPECT_EQ(key_int(kServiceType + kI), 2);
    EXPECT_EQ(key_int(kMtkServiceType), 2);
    EXPECT_EQ(key_int(kNetworkType + kU), 2);
    parse_status_answer("\r\n+COPS: 0,0,\"Vivo\",0\r\n"); // an MTK card keeps the ERAT type
    EXPECT_EQ(key_int(kServiceType + kI), 2);

    parse_status_answer("\r\n*QCNR: WCDMA\r\n");
    EXPECT_EQ(key_int(kServiceType + kI), 2);
    parse_status_answer("\r\n*QCNR: GSM\r\n");
    EXPECT_EQ(key_int(kServiceType + kI), 0);

    set_int(kConnection + kI, 2);
    parse_status_answer("\r\n+CGACT: 1,1\r\n\r\nOK\r\n");
    EXPECT_EQ(key_int(kConnection + kI), 2);
    parse_status_answer("\r\n+CGACT: 1,0\r\n\r\nOK\r\n");
    EXPECT_EQ(key_int(kConnection + kI), 0);
    set_int(kConnection + kI, 1);
    parse_status_answer("\r\n+CGACT: 1,0\r\n\r\nOK\r\n");
    EXPECT_EQ(key_int(kConnection + kI), 1);
}

TEST_F(StatusParser, NoSlotWritesNothing)
{
    mw_slot = 8; // a port that matched no 3G slot
    parse_status_answer("\r\n+CSQ: 15,99\r\n+COPS: 0,0,\"x\",2\r\n");
    mw_slot = kI;
    EXPECT_EQ(key_int(kSignalPercent + 8), -12345);
    EXPECT_EQ(key_str(kOperatorName + 8), "<missing>");
}

// A real System V queue receives what the parser pushes.
class StatusQueue : public StatusFlow {
  protected:
    void SetUp() override
    {
        StatusFlow::SetUp();
        qid_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(qid_, 0);
        mw_sms_qid = qid_;
        pid_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(pid_, 0);
        mw_phone_qid = pid_;
    }
    void TearDown() override
    {
        msgctl(qid_, IPC_RMID, nullptr);
        msgctl(pid_, IPC_RMID, nullptr);
        mw_sms_qid = -1;
        mw_phone_qid = -1;
        mw_phone_support = 0;
        StatusFlow::TearDown();
    }
    // Every message waiting on q, type and text.
    std::vector<std::pair<long, std::string>> drain(int q)
    {
        struct {
            long mtype;
            char text[8192];
        } msg;
        std::vector<std::pair<long, std::string>> out;
        for (;;) {
            ssize_t n = msgrcv(q, &msg, sizeof msg.text, 0, IPC_NOWAIT);
            if (n < 0)
                break;
            EXPECT_EQ(n, 8192);
            out.emplace_back(msg.mtype, std::string(msg.text, strnlen(msg.text, sizeof msg.text)));
        }
        return out;
    }
    int qid_ = -1;
    int pid_ = -1;
};

TEST_F(StatusQueue, NewSmsInsideTheSignalAnswer)
{
    ASSERT_TRUE(start(R"("answers": {"AT+CSQ": "\r\n+CSQ: 17,99\r\n\r\n+CMTI: \"SM\",3\r\n\r\nOK\r\n"})",
                      0x12D1, 0x1001));
    query_3g_status();
    auto sms = drain(qid_);
    ASSERT_EQ(sms.size(), 1u);
    EXPECT_EQ(sms[0].first, 1);
    EXPECT_EQ(sms[0].second, "+CMTI: \"SM\",3\r\n");
    EXPECT_EQ(key_int(kSignalRaw + i), 17);
    EXPECT_TRUE(drain(pid_).empty());
}

TEST_F(StatusQueue, RingOnlyWithPhoneSupport)
{
    usb_modem[kU] = UsbModem{};
    mw_usb = kU;
    mw_slot = kI;
    parse_status_answer("\r\nRING\r\n\r\n+CLIP: \"123\",129\r\n");
    EXPECT_TRUE(drain(pid_).empty());
    mw_phone_support = 1;
    parse_status_answer("\r\nRING\r\n\r\n+CRING: VOICE\r\n");
    auto ring = drain(pid_);
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[0], (std::pair<long, std::string>{1, "RING"}));
    EXPECT_TRUE(drain(qid_).empty());
}

TEST_F(StatusFlow, SignalReader)
{
    struct Case {
        std::string members;
        int result;
        int raw;
        int percent;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {R"("csq": "45,99")", 100, 45, 100, {"AT+CSQ"}},
        {R"("csq": "120,99")", 21, 120, 21, {"AT+CSQ"}},
        {R"("csq": "99,99")", 0, 99, 0, {"AT+CSQ"}},
        {R"("csq": "250,99")", -1, 7, 7, {"AT+CSQ"}}, // no reading: nothing written
        {R"("answers": {"AT+CSQ": "\r\nERROR\r\n", "AT+CSQ?": "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"})",
         64, 20, 64, {"AT+CSQ", "AT+CSQ?"}},
        {R"("answers": {"AT+CSQ": "\r\nERROR\r\n", "AT+CSQ?": "\r\nERROR\r\n"})", -1, 0, 0,
         {"AT+CSQ", "AT+CSQ?"}},
        {R"("answers": {"AT+CSQ": "\r\n12,99\r\n\r\nOK\r\n"})", 38, 12, 38, {"AT+CSQ"}},
        // Silence: the value stored before, as a percent.
        {R"("silent": true)", 22, 7, 7, {"AT+CSQ"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        fresh();
        ASSERT_TRUE(start(c.members, 0x12D1, 0x1001));
        set_int(kSignalRaw + i, 7);
        set_int(kSignalPercent + i, 7);
        EXPECT_EQ(get_signal_strength(i, 0x12D1, 0x1001, "/dev/ttyUSB1", 1, 0), c.result);
        EXPECT_EQ(key_int(kSignalRaw + i), c.raw);
        EXPECT_EQ(key_int(kSignalPercent + i), c.percent);
        EXPECT_EQ(commands(), c.commands);
    }
}

TEST_F(StatusFlow, SignalReaderOfTheIndicatorCard)
{
    struct Case {
        std::string answer;
        int cfun;
        int result;
        int percent;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"\\r\\n+CIND: 5,3,1\\r\\n\\r\\nOK\\r\\n", 1, 60, 60, {"AT+CIND?"}},
        {"\\r\\n+CIND: 5,0,1\\r\\n\\r\\nOK\\r\\n", 1, 0, 0, {"AT+CIND?", "AT+CFUN?"}},
        {"\\r\\n+CIND: 5,0,1\\r\\n\\r\\nOK\\r\\n", 4, 0, 0, {"AT+CIND?", "AT+CFUN?", "AT+CFUN=1"}},
        {"\\r\\n+CIND: 5,9,1\\r\\n\\r\\nOK\\r\\n", 1, 0, 7, {"AT+CIND?"}},
        {"\\r\\nERROR\\r\\n", 1, -1, 0, {"AT+CIND?"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        fresh();
        ASSERT_TRUE(start(R"("cfun": )" + std::to_string(c.cfun) + R"(, "answers": {"AT+CIND?": ")" +
                              c.answer + "\"}",
                          0x0FCE, 0xD0CF));
        set_int(kSignalPercent + i, 7);
        EXPECT_EQ(get_signal_strength(i, 0x0FCE, 0xD0CF, "/dev/ttyUSB1", 1, 0), c.result);
        EXPECT_EQ(key_int(kSignalPercent + i), c.percent);
        EXPECT_EQ(commands(), c.commands);
    }
}

TEST_F(StatusFlow, NetworkNameSwitchesToTheLongFormatWithinABound)
{
    // The card answers in the numeric format until told to use names.
    ASSERT_TRUE(start(R"("imsi": "262011234567890",
                         "cops": {"name": "MegaFon RUS", "short": "MegaFon RUS", "numeric": "25002", "act": 2},
                         "answers": {"AT+COPS?": "\r\n+COPS: 0,2,\"25002\",2\r\n\r\nOK\r\n"})",
                      0x12D1, 0x1001));
    char name[64];
    EXPECT_EQ(get_3g_network_name(i, 0x12D1, 0x1001, "/dev/ttyUSB1", name, sizeof name), 0);
    // Three switches at most, then the numeric name is taken.
    const std::vector<std::string> want = {"AT+COPS?", "AT+COPS=3,1", "AT+COPS?", "AT+COPS=3,1",
                                           "AT+COPS?", "AT+COPS=3,1", "AT+COPS?", "AT+CIMI"};
    EXPECT_EQ(commands(), want);
    EXPECT_STREQ(name, "25002");
    EXPECT_EQ(key_str(kOperatorName + i), "25002");
    EXPECT_EQ(key_int(kServiceType + i), 2);
}

TEST_F(StatusFlow, NetworkNameReader)
{
    struct Case {
        uint32_t vendor;
        uint32_t product;
        int profile;
        std::string members;
        int result;
        std::string name;
        int service_type;
    };
    const Case cases[] = {
        {0x12D1, 0x1001, 0,
         R"("imsi": "262011234567890", "cops": {"name": "Telstra Mobile", "short": "Telstra", "numeric": "50501", "act": 2})",
         0, "Telstra", 2},
        {0x1234, 0x0001, 0,
         R"("imsi": "250021234567890", "cops": {"name": "MTS RUS", "act": 7})", 0, "MTS", 7},
        {0x1234, 0x0001, 0,
         R"("imsi": "530011412345678", "cops": {"name": "Vodafone NZ", "act": 2})", 0,
         "TelstraClear", 2},
        {0x1004, 0x6124, 14, R"("imsi": "440101234567890", "cops": {"name": "DOCOMO", "act": 2})", 0,
         "NTT Docomo", 2},
        {0x1004, 0x6124, 14, R"("silent": true)", -1, "NTT Docomo", -12345},
        {0x106C, 0x3718, 0, R"("silent": true)", -1, "", 2},
        {0x1234, 0x0001, 0, R"("cops": {"name": ""})", -1, "", -12345},
        {0x1410, 0xB001, 0, R"("cops": {"name": "Any", "act": 2})", -1, "", -12345},
        {0x2001, 0x7D02, 0, R"("imsi": "724101234567890", "cops": {"name": "VIVO", "act": 0})", 0,
         "VIVO", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        fresh();
        ASSERT_TRUE(start(c.members, c.vendor, c.product));
        set_int(kProfile + i, c.profile);
        char name[64] = "x";
        EXPECT_EQ(get_3g_network_name(i, c.vendor, c.product, "/dev/ttyUSB1", name, sizeof name),
                  c.result);
        if (c.result == 0 || !c.name.empty()) {
            EXPECT_EQ(std::string(name), c.name);
            EXPECT_EQ(key_str(kOperatorName + i), c.name);
        }
        EXPECT_EQ(key_int(kServiceType + i), c.service_type);
    }
}

TEST_F(StatusFlow, NetworkNameOfTheSysinfoCard)
{
    ASSERT_TRUE(start(R"("imsi": "262011234567890", "cops": {"name": "Net", "short": "Net", "act": 2},
                         "answers": {"AT^SYSINFO": "\r\n^SYSINFO:2,3,1,3,1\r\n\r\nOK\r\n"})",
                      0x1AB7, 0x5730));
    char name[64];
    EXPECT_EQ(get_3g_network_name(i, 0x1AB7, 0x5730, "/dev/ttyUSB1", name, sizeof name), 0);
    EXPECT_EQ(file("/tmp/set_LC5730"), "");
    EXPECT_EQ(file("/tmp/roam"), "1\n");
    EXPECT_EQ(file("/tmp/service_type"), "0\n");
    EXPECT_EQ(key_int(kPacketReg + i), 5);
    EXPECT_EQ(key_int(kServiceType + i), 0);
    const std::vector<std::string> want = {"AT+COPS=3,1", "AT+COPS?", "AT^SYSINFO", "AT+CIMI"};
    EXPECT_EQ(commands(), want);

    // The long-name format is set once.
    modem_.set(R"({"answers": {"AT^SYSINFO": "\r\n^SYSINFO:2,3,0,5,1\r\n\r\nOK\r\n"}})");
    EXPECT_EQ(get_3g_network_name(i, 0x1AB7, 0x5730, "/dev/ttyUSB1", name, sizeof name), 0);
    EXPECT_EQ(commands().size(), want.size() + 2); // COPS? and SYSINFO; the IMSI is cached
    EXPECT_EQ(file("/tmp/roam"), "0\n");
    EXPECT_EQ(file("/tmp/service_type"), "2\n");
    EXPECT_EQ(key_int(kServiceType + i), 2);
}

} // namespace
