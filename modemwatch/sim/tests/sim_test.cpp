// The modem initialisation against the fake modem: SIM and PIN outcomes,
// default PIN, whitelist, operator lock, CDMA detection, diagnostic PIN
// entry and the IMSI reader, with a temporary database and recording
// stand-ins for the outside commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "imsi.h"
#include "imsi_parse.h"
#include "mw_flow_fixture.h"
#include "sim.h"
#include "sim_parse.h"

namespace {

constexpr int kMissing = -12345;

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

void write_text_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
}

// The 3G slot ModemFlow binds the modem to.
constexpr unsigned kSlot = 1;

class SimFlow : public ModemFlow {
  protected:
    static_assert(kI == kSlot);

    void start(uint32_t vendor, uint32_t product, const std::string &members = "")
    {
        ASSERT_TRUE(ModemFlow::start(members, vendor, product));
    }
    std::string data_log() const { return modem_.transcript(kData); }
    std::string at_log() const { return modem_.transcript(kAt); }
    // The slot's IMSI cache file.
    std::string imsi_cache() const { return "/var/config/imsi_" + std::to_string(kI); }
};

// Keys of the slot under test.
constexpr unsigned kProfile = 0x001E2210 + kSlot;
constexpr unsigned kPin = 0x001E2040 + kSlot;
constexpr unsigned kDialNumber = 0x001E2050 + kSlot;
constexpr unsigned kDefaultPin = 0x001E0060;
constexpr unsigned kDefaultPinFailures = 0x001E0061;
constexpr unsigned kErrorCode = 0x801E1101 + kSlot;
constexpr unsigned kSimStatus = 0x801E3C01 + kSlot;
constexpr unsigned kInitDone = 0x8001000E;
constexpr unsigned kModemReady = 0x801E1800;
constexpr unsigned kSlotReady = 0x801E1801 + kSlot;

// ---- SIM and PIN outcomes of one start ----
struct PinCase {
    const char *name;
    const char *sim;     // the fake modem's "sim" object
    const char *pin;     // PIN setting; nullptr: none
    int result;          // of open_3g_connection
    int error_code;
    int sim_status;
    const char *pin_after;
    size_t pin_commands; // AT+CPIN="..." sent
    size_t status_queries; // AT+CPIN? sent
};

const PinCase kPinCases[] = {
    {"RightPin", R"({"state": "pin", "pin": "1234"})", "1234", 0, 0, 1, "1234", 1, 2},
    {"WrongPin", R"({"state": "pin", "pin": "1234"})", "4321", -1, 10, 3, "", 1, 1},
    {"NoSim", R"({"state": "absent"})", "1234", 0, 8, 2, "1234", 0, 7},
    {"SimBusySevenTimes", R"({"state": "busy", "busy_count": 7})", nullptr, 0, 8, 2, "<missing>", 0, 7},
    {"SimBusySixTimes", R"({"state": "busy", "busy_count": 6})", nullptr, 0, 0, 1, "<missing>", 0, 7},
    {"PukRequired", R"({"state": "puk"})", "1234", 0, 10, 3, "", 1, 2},
    {"NoPinSet", R"({"state": "pin"})", nullptr, 0, 1, 4, "<missing>", 0, 1},
    {"ReadySimKeepsPin", R"({"state": "ready"})", "1234", 0, 0, 1, "1234", 0, 1},
    // A stored PIN that is not 4-8 digits never reaches the modem.
    {"PinWithQuoteNotSent", R"({"state": "pin", "pin": "1234"})", "12\"4", -1, 10, 3, "", 0, 1},
    {"PinWithCarriageReturnNotSent", R"({"state": "pin", "pin": "1234"})", "1\rAT+X", -1, 10, 3, "", 0, 1},
    {"ShortPinNotSent", R"({"state": "pin", "pin": "123"})", "123", -1, 10, 3, "", 0, 1},
};

void PrintTo(const PinCase &c, std::ostream *os) { *os << c.name; }

class PinFlow : public SimFlow, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinFlow, PublishesTheSimOutcome)
{
    const PinCase &c = GetParam();
    start(0x1234, 0x5678, std::string(R"("sim": )") + c.sim);
    if (c.pin != nullptr)
        set_str(kPin, c.pin);
    EXPECT_EQ(open_3g_connection(kU, kI), c.result);
    EXPECT_EQ(key_int(kErrorCode), c.error_code);
    EXPECT_EQ(key_int(kSimStatus), c.sim_status);
    EXPECT_EQ(key_str(kPin), c.pin_after);
    const std::string log = data_log();
    EXPECT_EQ(count(log, "< AT+CPIN=\""), c.pin_commands) << log;
    EXPECT_EQ(count(log, "< AT+CPIN?\\r"), c.status_queries) << log;
    EXPECT_EQ(count(log, "1\\rAT+X"), 0u);
    // A start that goes through to the end marks the modem ready; the daemon
    // then looks at the SIM status to choose between polling and serving.
    const int done = c.result == 0 ? 1 : kMissing;
    EXPECT_EQ(key_int(kInitDone), done);
    EXPECT_EQ(key_int(kSlotReady), done);
    EXPECT_EQ(key_int(kModemReady), done);
}

INSTANTIATE_TEST_SUITE_P(Sim, PinFlow, ::testing::ValuesIn(kPinCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimFlow, RejectedPinIsNotSentAgainAtTheNextStart)
{
    start(0x1234, 0x5678, R"("sim": {"state": "pin", "pin": "1234"})");
    set_str(kPin, "4321");
    EXPECT_EQ(open_3g_connection(kU, kI), -1);
    EXPECT_EQ(key_str(kPin), "");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_int(kErrorCode), 1);
    EXPECT_EQ(key_int(kSimStatus), 4);
    EXPECT_EQ(count(data_log(), "< AT+CPIN=\"4321\"\\r"), 1u);
    // The SIM still has tries left: it does not ask for its PUK.
    EXPECT_NE(modem_.control(R"({"op": "state"})").find(R"("state": "pin")"), std::string::npos);
}

TEST_F(SimFlow, DefaultPinIsTriedTwiceAtMost)
{
    start(0x1234, 0x5678, R"("sim": {"state": "pin", "pin": "1234"})");
    set_int(kProfile, 11);
    set_str(kDefaultPin, "0000");
    EXPECT_EQ(open_3g_connection(kU, kI), -1);
    EXPECT_EQ(key_int(kErrorCode), 1);
    EXPECT_EQ(key_int(kDefaultPinFailures), 1);
    EXPECT_EQ(open_3g_connection(kU, kI), -1);
    EXPECT_EQ(key_int(kDefaultPinFailures), 2);
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_int(kErrorCode), 1);
    EXPECT_EQ(key_int(kSimStatus), 4);
    EXPECT_EQ(count(data_log(), "< AT+CPIN=\"0000\"\\r"), 2u);
    // The default PIN setting itself is kept.
    EXPECT_EQ(key_str(kDefaultPin), "0000");
    EXPECT_EQ(key_str(kPin), "<missing>");
}

TEST_F(SimFlow, RightDefaultPinResetsTheFailures)
{
    start(0x1234, 0x5678, R"("sim": {"state": "pin", "pin": "1234"})");
    set_int(kProfile, 12);
    set_str(kDefaultPin, "1234");
    set_int(kDefaultPinFailures, 1);
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_int(kSimStatus), 1);
    EXPECT_EQ(key_int(kDefaultPinFailures), 0);
}

TEST_F(SimFlow, DefaultPinOnlyForItsProfiles)
{
    start(0x1234, 0x5678, R"("sim": {"state": "pin", "pin": "1234"})");
    set_str(kDefaultPin, "1234");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_int(kSimStatus), 4);
    EXPECT_EQ(count(data_log(), "< AT+CPIN=\""), 0u);
}

TEST_F(SimFlow, SilentModemEndsTheSimCheckOnTheAtPort)
{
    start(0x1234, 0x5678, R"("silent": true)");
    set_str(kPin, "1234");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    // (The information round then finds no model name and sets its own
    // error code.)
    EXPECT_EQ(key_int(kSimStatus), 2);
    // The first try on the data port, the rest on the AT port.
    EXPECT_EQ(count(data_log(), "< AT+CPIN?\\r"), 1u);
    EXPECT_EQ(count(at_log(), "< AT+CPIN?\\r"), static_cast<size_t>(kSimSilentTries - 1));
}

TEST_F(SimFlow, ChvPinRejectedByTheCardIsCleared)
{
    start(0x16D8, 0x5543,
          R"("answers": {"AT$$CHV1?": "\r\n$$CHV1: 1,0,1,1\r\n\r\nOK\r\n",
                         "AT$$CHV1=4321": "\r\n$$CHV1: 0\r\n\r\nOK\r\n"})");
    set_int(kProfile, 17);
    set_str(kPin, "4321");
    EXPECT_EQ(open_3g_connection(kU, kI), -1);
    EXPECT_EQ(key_int(kErrorCode), 10);
    EXPECT_EQ(key_int(kSimStatus), 3);
    EXPECT_EQ(key_str(kPin), "");
}

TEST_F(SimFlow, ChvFlagsTellUsableAndBlocked)
{
    start(0x16D8, 0x5543, R"("answers": {"AT$$CHV1?": "\r\n$$CHV1: 1,1,1,0\r\n\r\nOK\r\n"})");
    set_int(kProfile, 17);
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_int(kSimStatus), 1);
    EXPECT_EQ(key_int(kErrorCode), 9);
}

// ---- the profile that asks through vendor queries ----
struct VendorCase {
    const char *name;
    uint32_t vendor;
    uint32_t product;
    const char *members;
    const char *query;       // as the transcript shows it
    const char *pin_command; // nullptr: no PIN sent
    int error_code;
    int sim_status;
};

const VendorCase kVendorCases[] = {
    {"SktQueryUsable", 0x1EDF, 0x6003, R"("answers": {"AT*SKT*PIN?": "\r\n*SKT*PIN:5,2\r\n\r\nOK\r\n"})",
     "< AT*SKT*PIN?\\r", nullptr, 0, 1},
    {"SktPinRefused", 0x1EDF, 0x6003, R"("answers": {"AT*SKT*PIN?": "\r\n*SKT*PIN:1,3\r\n\r\nOK\r\n"})",
     "< AT*SKT*PIN?\\r", "< AT*SKT*PIN=1234\\r", 10, 3},
    {"CadUsable", 0x1EDF, 0x6004, R"("family": "cdma2000")", "< AT+CAD?\\r", nullptr, 0, 1},
    {"RwpinWithoutDataInterface", 0x1EDF, 0x6003,
     R"("interfaces": ["Modem"], "answers": {"AT+CAD?": "\r\n+CAD: 0\r\n\r\nOK\r\n"})", "< AT+CAD?\\r",
     "< AT$RWPIN=1234\\r", 10, 3},
    {"StrictCpinPinTaken", 0x12D1, 0x1003, R"("sim": {"state": "pin", "pin": "1234"})", "< AT+CPIN?\\r",
     "< AT+CPIN=\"1234\"\\r", 0, 1},
};

void PrintTo(const VendorCase &c, std::ostream *os) { *os << c.name; }

class VendorQueryFlow : public SimFlow, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorQueryFlow, AsksTheCardsOwnQuery)
{
    const VendorCase &c = GetParam();
    start(c.vendor, c.product, c.members);
    set_int(kProfile, 23);
    set_str(kPin, "1234");
    (void)open_3g_connection(kU, kI);
    const std::string log = data_log();
    EXPECT_GE(count(log, c.query), 1u) << log;
    if (c.pin_command != nullptr) {
        EXPECT_EQ(count(log, c.pin_command), 1u) << log;
    } else {
        EXPECT_EQ(count(log, "PIN="), 0u) << log;
    }
    EXPECT_EQ(key_int(kErrorCode), c.error_code);
    EXPECT_EQ(key_int(kSimStatus), c.sim_status);
}

INSTANTIATE_TEST_SUITE_P(Sim, VendorQueryFlow, ::testing::ValuesIn(kVendorCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimFlow, CardWithoutSimCheckRunsItsTool)
{
    start(0x1004, 0x61AA, R"("sim": {"state": "pin"})");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(calls(), "wmc_tools -v\n");
    EXPECT_EQ(key_int(kSimStatus), 1);
    EXPECT_EQ(count(data_log(), "CPIN"), 0u);
}

// ---- card whitelist ----
constexpr unsigned kWhitelistOn = 0x001E0990;
constexpr unsigned kWhitelistVendor = 0x001E0A00;
constexpr unsigned kWhitelistProduct = 0x001E0B00;
constexpr unsigned kCardNotAllowed = 0x801E1610;

TEST_F(SimFlow, WhitelistAllowsListedCardsOnly)
{
    start(0x1234, 0x5678);
    set_int(kWhitelistOn, 1);
    set_int(kWhitelistVendor + 0, 0x12D1);
    set_int(kWhitelistProduct + 0, 0x1001);
    set_int(kWhitelistVendor + 1, 0x1234);
    set_int(kWhitelistProduct + 1, 0x5678);
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_int(kCardNotAllowed), 0);

    // The list ends at the first vendor id 0; the initialisation goes on.
    set_int(kWhitelistVendor + 1, 0);
    set_int(kWhitelistVendor + 2, 0x1234);
    set_int(kWhitelistProduct + 2, 0x5678);
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_int(kCardNotAllowed), 1);
    EXPECT_EQ(key_int(kInitDone), 1);
}

TEST_F(SimFlow, WhitelistOffWritesNothing)
{
    start(0x1234, 0x5678);
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_int(kCardNotAllowed), kMissing);
}

// ---- operator lock ----
constexpr unsigned kLockOn = 0x001E2300 + kSlot;
constexpr unsigned kLockMcc = 0x001E2310 + 16 * kSlot;
constexpr unsigned kLockMnc = 0x001E2410 + 16 * kSlot;
constexpr unsigned kOperatorLocked = 0x801E1600;

TEST_F(SimFlow, OperatorLockMatchesTheEntriesThatAreThere)
{
    start(0x1234, 0x5678, R"("imsi": "460001234567890")");
    set_int(kLockOn, 1);
    set_str(kLockMcc + 5, "310");
    set_str(kLockMnc + 5, "260");
    set_str(kLockMcc + 7, "460");
    set_str(kLockMnc + 7, "00");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_int(kOperatorLocked), kMissing);
    EXPECT_EQ(file(imsi_cache()), "460001234567890");
}

TEST_F(SimFlow, OperatorLockIgnoresHalfEntries)
{
    start(0x1234, 0x5678, R"("imsi": "460001234567890")");
    set_int(kLockOn, 1);
    set_str(kLockMcc + 0, "460"); // no MNC: not an entry
    set_str(kLockMcc + 5, "310");
    set_str(kLockMnc + 5, "260");
    set_str(kLockMcc + 7, "262");
    set_str(kLockMnc + 7, "01");
    EXPECT_EQ(open_3g_connection(kU, kI), -1);
    EXPECT_EQ(key_int(kOperatorLocked), 1);
    EXPECT_EQ(key_int(kInitDone), kMissing);
}

TEST_F(SimFlow, OperatorLockReadsTheSwappedSimNotTheCache)
{
    // The cache holds the number of the SIM that was in before.
    write_text_file(root() + imsi_cache(), "460001234567890");
    start(0x1234, 0x5678, R"("imsi": "310260000000001")");
    set_int(kLockOn, 1);
    set_str(kLockMcc + 7, "460");
    set_str(kLockMnc + 7, "00");
    EXPECT_EQ(open_3g_connection(kU, kI), -1);
    EXPECT_EQ(key_int(kOperatorLocked), 1);
    EXPECT_EQ(count(at_log(), "< AT+CIMI\\r"), 1u);
    EXPECT_EQ(file(imsi_cache()), "310260000000001");
}

// ---- CDMA detection ----
TEST_F(SimFlow, CdmaCardGetsItsDialNumberAndMode)
{
    start(0x1234, 0x5678, R"("cfun": 0, "answers": {"AT+CRM?": "\r\n+CRM: 2\r\n\r\nOK\r\n"})");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(file("/tmp/3G1_CDMA.log"), "1\n");
    EXPECT_EQ(key_str(kDialNumber), "#777");
    const std::string log = data_log();
    EXPECT_EQ(count(log, "< AT+CFUN=1\\r"), 1u);
    EXPECT_EQ(count(log, "< AT+CRM=1\\r"), 1u);
}

TEST_F(SimFlow, CdmaCardKeepsAConfiguredDialNumber)
{
    start(0x1234, 0x5678, R"("answers": {"AT+CRM?": "\r\n+CRM: 0\r\n\r\nOK\r\n"})");
    set_str(kDialNumber, "*99#");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(key_str(kDialNumber), "*99#");
    EXPECT_EQ(count(data_log(), "< AT+CFUN=1\\r"), 0u);
}

TEST_F(SimFlow, PlainCardIsNoCdmaCard)
{
    start(0x1234, 0x5678);
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_FALSE(std::filesystem::exists(root() + "/tmp/3G1_CDMA.log"));
    EXPECT_EQ(key_str(kDialNumber), "<missing>");
}

// ---- slot and port range ----
TEST_F(SimFlow, NoSlotMeansNoKeysAndNoCommands)
{
    start(0x1234, 0x5678);
    EXPECT_EQ(open_3g_connection(0, 8), -1);
    EXPECT_EQ(open_3g_connection(16, 0), -1);
    EXPECT_EQ(open_3g_connection(-1, 0), -1);
    for (unsigned key : {0x801E1101u + 8, 0x801E3C01u + 8, 0x801E1801u + 8, kErrorCode, kInitDone})
        EXPECT_EQ(key_int(key), kMissing) << std::hex << key;
    EXPECT_EQ(data_log().find("< "), std::string::npos);
    char imsi[kImsiSize];
    EXPECT_EQ(read_imsi(8, 0x1234, 0x5678, "/dev/ttyUSB1", imsi, sizeof imsi), -1);
}

// ---- diagnostic PIN entry ----
constexpr const char *kCadPinNeeded = R"("family": "cdma2000", "answers": {"AT+CAD?": "\r\n+CAD: 0\r\n\r\nOK\r\n"})";

TEST_F(SimFlow, DiagnosticPinFramesThroughTheModemCommand)
{
    start(0x16D5, 0x6501, kCadPinNeeded);
    set_int(kProfile, 23);
    set_str(kPin, "1234");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(calls(), "rmmod option\n"
                          "rmmod usbserial\n"
                          "modem -v 0x16d5 -p 0x6501 -m 0x04 -M d200007bfc7e\n"
                          "modem -v 0x16d5 -p 0x6501 -m 0x04 -M d2010031323334ffffffff7d5dfb7e\n"
                          "modem -v 0x16d5 -p 0x6501 -m 0x04 -M d200007bfc7e\n"
                          "rmmod option\n"
                          "rmmod usbserial\n"
                          "modprobe option\n");
    const std::string log = data_log();
    EXPECT_EQ(count(log, "< AT+CAD?\\r"), 3u);
    EXPECT_EQ(count(log, "< ATD#777\\r"), 2u);
    EXPECT_EQ(count(log, "< ATH\\r"), 2u);
    EXPECT_EQ(key_int(kErrorCode), 0);
    // The initialisation ends after the entry.
    EXPECT_EQ(key_int(kInitDone), kMissing);
}

TEST_F(SimFlow, DiagnosticPinEntryUnloadsTheSerialDriverSixTimesAtMost)
{
    std::filesystem::create_directories(root() + "/proc");
    write_text_file(root() + "/proc/modules",
                    "option 45056 0 - Live 0x0\nusbserial 40960 1 option, Live 0x0\n");
    start(0x22DE, 0x6801, kCadPinNeeded);
    set_int(kProfile, 23);
    set_str(kPin, "90871234");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    const std::string log = calls();
    EXPECT_EQ(count(log, "rmmod option\n"), 7u);
    EXPECT_EQ(count(log, "rmmod usbserial\n"), 7u);
    EXPECT_EQ(count(log, "modem -v 0x22de -p 0x6801 -m 0x06 -M d201003930383731323334" "7d5dfb7e\n"), 1u);
    EXPECT_EQ(key_int(0x801E1100), 0);
}

TEST_F(SimFlow, DiagnosticPinEntryNeedsAValidPin)
{
    start(0x16D5, 0x6501, kCadPinNeeded);
    set_int(kProfile, 23);
    set_str(kPin, "12;rm");
    EXPECT_EQ(open_3g_connection(kU, kI), -1);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(key_int(kSimStatus), 3);
}

TEST_F(SimFlow, DialTestConnectMeansNoPinNeeded)
{
    start(0x16D5, 0x6501,
          R"("family": "cdma2000", "answers": {"AT+CAD?": "\r\n+CAD: 0\r\n\r\nOK\r\n",
                                               "ATD#777": "\r\nCONNECT\r\n"})");
    set_int(kProfile, 23);
    set_str(kPin, "1234");
    EXPECT_EQ(open_3g_connection(kU, kI), 0);
    EXPECT_EQ(calls(), "");
}

// ---- IMSI ----
TEST_F(SimFlow, ImsiComesFromTheCacheFirst)
{
    start(0x1234, 0x5678, R"("imsi": "310260000000001", "echo": false)");
    char imsi[kImsiSize];
    write_text_file(root() + "/var/config/imsi_2", "460001234567890\n");
    ASSERT_EQ(read_imsi(2, 0x1234, 0x5678, "/dev/ttyUSB1", imsi, sizeof imsi), 0);
    EXPECT_STREQ(imsi, "460001234567890");
    EXPECT_EQ(count(at_log(), "AT+CIMI"), 0u);

    // A cache that holds no IMSI is read again from the modem (no echo).
    write_text_file(root() + "/var/config/imsi_2", "46000x\n");
    ASSERT_EQ(read_imsi(2, 0x1234, 0x5678, "/dev/ttyUSB1", imsi, sizeof imsi), 0);
    EXPECT_STREQ(imsi, "310260000000001");
    EXPECT_EQ(file("/var/config/imsi_2"), "310260000000001");
}

TEST_F(SimFlow, ImsiOfProviderNameCards)
{
    start(0x0EAB, 0x1234, R"("answers": {"AT*GW*UIM:HSPN?": "\r\n*GW*UIM:HSPN::INDOSAT\r\n\r\nOK\r\n"})");
    char imsi[kImsiSize];
    ASSERT_EQ(imsi_from_modem(1, 0x0EAB, 0x1234, "/dev/ttyUSB1", imsi, sizeof imsi), 0);
    EXPECT_STREQ(imsi, "510030000");
    EXPECT_EQ(file("/var/config/imsi_1"), "510030000");
    EXPECT_EQ(count(at_log(), "AT+CIMI"), 0u);
    ASSERT_EQ(imsi_from_modem(1, 0x1726, 0x1000, "/dev/ttyUSB1", imsi, sizeof imsi), 0);
    EXPECT_STREQ(imsi, "510090000");
}

TEST_F(SimFlow, ImsiErrorGivesNothing)
{
    start(0x1234, 0x5678, R"("sim": {"state": "pin"})");
    char imsi[kImsiSize] = "x";
    EXPECT_EQ(imsi_from_modem(0, 0x1234, 0x5678, "/dev/ttyUSB1", imsi, sizeof imsi), -1);
    EXPECT_STREQ(imsi, "");
    EXPECT_FALSE(std::filesystem::exists(root() + imsi_cache()));
}

} // namespace
