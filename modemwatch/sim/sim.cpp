// Modem initialisation: wake-up commands, the SIM check and PIN entry,
// CDMA detection, radio settings, the card whitelist, the operator lock and
// the information round.
#include "sim.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "at_channel.h"
#include "cfgdb.h"
#include "fixed_str.h"
#include "ident.h"
#include "imsi.h"
#include "imsi_parse.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "mw_time.h"
#include "radio.h"
#include "router_root.h"
#include "sim_parse.h"
#include "status.h"
#include "wwan.h"

namespace {

// ---- configuration database keys ----
constexpr unsigned kKeyProfile = 0x001E2210;           // + i
constexpr unsigned kKeyPreferModeOn = 0x001E21A0;      // + i
constexpr unsigned kKeyNetworkSelectOn = 0x001E2270;   // + i
constexpr unsigned kKeyPin = 0x001E2040;               // + i, string
constexpr unsigned kKeyDialNumber = 0x001E2050;        // + i, 32-byte string
constexpr unsigned kKeyDefaultPin = 0x001E0060;        // 10-byte string
constexpr unsigned kKeyDefaultPinFailures = 0x001E0061;
constexpr unsigned kKeyWhitelistOn = 0x001E0990;
constexpr unsigned kKeyWhitelistVendor = 0x001E0A00;   // + k
constexpr unsigned kKeyWhitelistProduct = 0x001E0B00;  // + k
constexpr unsigned kKeyOperatorLockOn = 0x001E2300;    // + i
constexpr unsigned kKeyLockMcc = 0x001E2310;           // + 16i + k, 8-byte string
constexpr unsigned kKeyLockMnc = 0x001E2410;           // + 16i + k, 8-byte string
constexpr unsigned kKeyErrorCode = 0x801E1101;         // + i
constexpr unsigned kKeySimStatus = 0x801E3C01;         // + i
constexpr unsigned kKeyCardNotAllowed = 0x801E1610;
constexpr unsigned kKeyOperatorLocked = 0x801E1600;
constexpr unsigned kKeyModemReady = 0x801E1800;
constexpr unsigned kKeySlotReady = 0x801E1801;         // + i
constexpr unsigned kKeyInitDone = 0x8001000E;
constexpr unsigned kKeyPinFlowError = 0x801E1100;

constexpr size_t kPinSize = 10;      // the PIN settings are read as up to 10 bytes
constexpr size_t kDialSize = 32;
constexpr size_t kLockCodeSize = 8;  // MCC and MNC entries
constexpr unsigned kWhitelistMax = 256; // vendor ids 0x001E0A00-0x001E0AFF

// Error codes of the slot.
constexpr int kErrNone = 0;
constexpr int kErrPin = 1;      // PIN needed or rejected
constexpr int kErrNoSim = 8;
constexpr int kErrBlocked = 9;
constexpr int kErrWrongPin = 10;

// SIM status of the slot.
constexpr int kStatusPinNeeded = 0;
constexpr int kStatusUsable = 1;
constexpr int kStatusNoSim = 2;
constexpr int kStatusPinRejected = 3;
constexpr int kStatusNoPin = 4;

constexpr uint32_t card_id(uint32_t vendor, uint32_t product) { return vendor << 16 | product; }

bool card_in(uint32_t id, std::initializer_list<uint32_t> cards)
{
    for (uint32_t c : cards)
        if (c == id)
            return true;
    return false;
}

uint32_t id_of(const SimCard &c) { return card_id(c.vendor, c.product); }

[[gnu::format(printf, 2, 3)]] void sim_log(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_USER | priority, format, ap);
    va_end(ap);
}

// ---- database ----
// Failed default-PIN attempts; a missing counter is none.
int default_pin_failures()
{
    int v = -1;
    if (read_cfgdb(mw_cdb, kKeyDefaultPinFailures, &v, sizeof v, CDB_R_0xFF) < 0 || v < 0)
        return 0;
    return v;
}

void set_default_pin_failures(int n)
{
    (void)write_cfgdb(mw_cdb, kKeyDefaultPinFailures, &n, sizeof n, CDB_W_0xFF);
}

void publish(const SimCard &c, int error_code, int sim_status)
{
    if (error_code >= 0)
        key_write_int(kKeyErrorCode + c.i, error_code);
    if (sim_status >= 0)
        key_write_int(kKeySimStatus + c.i, sim_status);
}

// ---- AT exchanges ----
enum class Port { kData, kAt };

const char *path_of(const SimCard &c, Port port) { return port == Port::kData ? c.data_path : c.at_path; }

// One command with the usual 1 s time-out; answer is "" when nothing came.
int exchange(const char *path, const char *command, char *answer, size_t size)
{
    return mw_at(path, command, answer, size, 1, 0);
}

// A command whose answer is not looked at, then a pause.
void command_and_wait(const char *path, const char *command, int wait_s)
{
    char answer[512];
    (void)exchange(path, command, answer, sizeof answer);
    if (wait_s > 0)
        mw_sleep_s(wait_s);
}

// Asks query on the data path until something comes back; a silent data
// port hands the data path over to the AT port. Gives the byte count, or 0
// after kSimSilentTries silent tries.
int ask_until_answered(SimCard *c, const char *query, char *answer, size_t size)
{
    for (int tries = 1;; ++tries) {
        const int n = exchange(c->data_path, query, answer, size);
        if (n > 0)
            return n;
        if (tries >= kSimSilentTries) {
            sim_log(LOG_INFO, "No answer to %.16s after %d tries", query, tries);
            answer[0] = '\0';
            return 0;
        }
        (void)copy_field(c->data_path, sizeof c->data_path, c->at_path);
        mw_sleep_s(3);
    }
}

// "AT+CPIN?" until decided: "SIM busy" and "SIM not inserted" are asked
// again up to six more times, 3 s apart.
int cpin_check(SimCard *c, bool strict)
{
    char answer[kAnswerSize];
    for (int asked = 1;; ++asked) {
        if (ask_until_answered(c, "AT+CPIN?\r", answer, sizeof answer) == 0)
            return kSimAbsent;
        const int r = parse_cpin_answer(answer, strict);
        if (r != kSimAskAgain)
            return r;
        if (asked == 7)
            return kSimAbsent;
        mw_sleep_s(3);
    }
}

// ---- the SIM check of the profile that uses vendor queries ----
constexpr int kProfileVendorQuery = 23;

const char *vendor_query(const SimCard &c)
{
    const uint32_t id = id_of(c);
    if (id == card_id(0x1EDF, 0x6003) && check_3g_card(c.vendor, c.product, "Data Interface") != 0)
        return "AT*SKT*PIN?\r";
    if (card_in(id, {card_id(0x16D5, 0x6502), card_id(0x16D5, 0x6501), card_id(0x16D8, 0x6803),
                     card_id(0x1EDF, 0x6003), card_id(0x1EDF, 0x6004), card_id(0x22DE, 0x6801)}))
        return "AT+CAD?\r";
    return "AT+CPIN?\r";
}

// The SIM query check up to three times, 2 s before each, until usable.
int query_until_usable(SimCard *c)
{
    const char *query = vendor_query(*c);
    int r = kSimUnknown;
    for (int k = 0; k < 3 && r != kSimUsable; ++k) {
        mw_sleep_s(2);
        r = sim_query_check(c, query);
    }
    return r;
}

// ---- PIN entry ----
void clear_configured_pin(const SimCard &c) { key_write_str(kKeyPin + c.i, ""); }

// The PIN command of the card.
void pin_command(const SimCard &c, const char *pin, char *out, size_t size)
{
    const uint32_t id = id_of(c);
    const char *format = "AT+CPIN=\"%s\"\r";
    if (c.profile == 17) {
        format = "AT$$CHV1=%s\r";
    } else if (c.profile == kProfileVendorQuery) {
        const bool data_if = check_3g_card(c.vendor, c.product, "Data Interface") != 0;
        if ((id == card_id(0x1EDF, 0x6003) && data_if) || id == card_id(0x1EDF, 0x6004))
            format = "AT*SKT*PIN=%s\r";
        else if (id == card_id(0x1EDF, 0x6003))
            format = "AT$RWPIN=%s\r";
    }
    (void)snprintf(out, size, format, pin);
}

// What the initialisation does after the PIN step.
enum class PinStep { kGoOn, kFail, kEnd };

PinStep enter_pin(SimCard *c, const char *configured)
{
    publish(*c, -1, kStatusPinNeeded);
    const bool default_pin_profile = c->profile == 11 || c->profile == 12;
    char pin[kPinSize];
    (void)copy_field(pin, sizeof pin, configured);
    bool is_default = false;
    if (default_pin_profile && pin[0] == '\0' && default_pin_failures() < 2) {
        char fallback[kPinSize];
        key_read_str(kKeyDefaultPin, fallback, sizeof fallback);
        if (pin_is_valid(fallback)) {
            (void)copy_field(pin, sizeof pin, fallback);
            is_default = true;
            // The PIN itself stays out of the log.
            sim_log(LOG_INFO, "Try default PIN Code [%s] \n", "****");
        }
    }
    if (pin[0] == '\0') {
        publish(*c, kErrPin, kStatusNoPin);
        return PinStep::kGoOn;
    }
    if (!pin_is_valid(pin)) {
        // Never sent: only 4 to 8 digits go into a command.
        sim_log(LOG_INFO, "PIN code setting is not 4 to 8 digits, not sent; cleared");
        clear_configured_pin(*c);
        publish(*c, kErrWrongPin, kStatusPinRejected);
        return PinStep::kFail;
    }

    const uint32_t id = id_of(*c);
    if (c->profile == kProfileVendorQuery &&
        card_in(id, {card_id(0x16D5, 0x6502), card_id(0x16D5, 0x6501), card_id(0x22DE, 0x6801),
                     card_id(0x16D8, 0x6803)})) {
        (void)diag_pin_entry(c, pin);
        return PinStep::kEnd;
    }

    char command[48];
    pin_command(*c, pin, command, sizeof command);
    char answer[kAnswerSize];
    (void)exchange(c->data_path, command, answer, sizeof answer);
    explicit_bzero(command, sizeof command);

    // A PIN the SIM turned down is cleared so that it is not sent again at
    // every start, which would use up the tries and leave the SIM asking
    // for its PUK. A default PIN stays; its failures are counted instead.
    const auto rejected = [&](int error_code) {
        if (is_default) {
            publish(*c, error_code, -1);
        } else {
            clear_configured_pin(*c);
            publish(*c, kErrWrongPin, kStatusPinRejected);
        }
        sim_log(LOG_INFO, "Check PIN Failed,please input the right PIN code.");
        return PinStep::kFail;
    };
    if (c->profile == 17) {
        const int r = chv1_entry_result(answer);
        if (r == 0)
            return rejected(kErrPin);
        if (r != 1) {
            publish(*c, kErrPin, -1);
            sim_log(LOG_INFO, "Check PIN Failed,please input the right PIN code.");
            return PinStep::kFail;
        }
        sim_log(LOG_INFO, "Check PIN Success");
    } else if (strstr(answer, "incorrect password") != nullptr) {
        if (default_pin_profile)
            set_default_pin_failures(default_pin_failures() + 1);
        return rejected(kErrPin);
    }

    mw_sleep_s(2);
    const int r = c->profile == kProfileVendorQuery ? query_until_usable(c) : pin_status_check(c);
    if (r == kSimUsable) {
        publish(*c, -1, kStatusUsable);
        if (default_pin_profile)
            set_default_pin_failures(0);
    } else {
        clear_configured_pin(*c);
        publish(*c, kErrWrongPin, kStatusPinRejected);
    }
    return PinStep::kGoOn;
}

// ---- the steps of the initialisation ----
struct Step {
    const char *command;
    Port port;
    int wait_s;
};

struct WakeRow {
    uint32_t cards[8]; // 0 ends the list
    Step steps[3];     // a null command ends the list
    const char *log;
};

const WakeRow kWakeBeforeSimCheck[] = {
    {{card_id(0x1BC7, 0x0021), card_id(0x1C9E, 0x9801)}, {{"ATE0\r", Port::kAt, 2}}, nullptr},
    {{card_id(0x12D1, 0x1506)},
     {{"ATZ\r", Port::kAt, 2}, {"AT+CFUN=0\r", Port::kData, 2}, {"AT+CFUN=1\r", Port::kData, 2}},
     nullptr},
    {{card_id(0x2001, 0x7D00)}, {{"AT+CFUN=0\r", Port::kData, 2}, {"AT+CFUN=1\r", Port::kData, 2}}, nullptr},
    {{card_id(0x230D, 0x0007)}, {{"AT+CFUN=1\r", Port::kData, 2}}, nullptr},
};

const WakeRow kWakeAfterSimCheck[] = {
    {{card_id(0x05C6, 0x9000), card_id(0x07D1, 0x7E07), card_id(0x19D2, 0x0003), card_id(0x19D2, 0x0063),
      card_id(0x1E0E, 0x9000), card_id(0x1C9E, 0x9801), card_id(0x0408, 0xEA16)},
     {{"AT+CFUN=0\r", Port::kData, 2}, {"AT+CFUN=1\r", Port::kData, 2}},
     nullptr},
    {{card_id(0x0FCE, 0xD103)}, {{"AT+CFUN=1\r", Port::kAt, 2}}, nullptr},
    {{card_id(0x19D2, 0xFFFE), card_id(0x12D1, 0x1506)}, {{"AT+CRM=1\r", Port::kAt, 2}}, nullptr},
    {{card_id(0x106C, 0x3718)},
     {{"AT+CFUN=4\r", Port::kAt, 2}, {"AT+CFUN=0\r", Port::kAt, 2}, {"AT+CFUN=1\r", Port::kAt, 4}},
     "check setting!!\n"},
    {{card_id(0x201E, 0x1008), card_id(0x201E, 0x1001)}, {{"AT+RF=1\r", Port::kAt, 5}}, nullptr},
};

template <size_t N> void wake_up(const SimCard &c, const WakeRow (&table)[N])
{
    const uint32_t id = id_of(c);
    for (const WakeRow &row : table) {
        bool match = false;
        for (uint32_t card : row.cards)
            match = match || (card != 0 && card == id);
        if (!match)
            continue;
        for (const Step &s : row.steps)
            if (s.command != nullptr)
                command_and_wait(path_of(c, s.port), s.command, s.wait_s);
        if (row.log != nullptr)
            sim_log(LOG_DEBUG, "%s", row.log);
        return;
    }
}

// Step 3: the SIM check by profile and card.
int check_sim(SimCard *c)
{
    const uint32_t id = id_of(*c);
    if (c->profile == kProfileVendorQuery)
        return query_until_usable(c);
    if (id == card_id(0x1004, 0x61AA)) {
        const char *const argv[] = {"wmc_tools", "-v", nullptr};
        (void)mw_run(argv, 10);
        return kSimUsable;
    }
    // 1D74:2300 needs no check; 0482:0204 has no SIM to check and is taken
    // as usable.
    if (id == card_id(0x1D74, 0x2300) || id == card_id(0x0482, 0x0204))
        return kSimUsable;
    return pin_status_check(c);
}

// Step 7: radio function on, and CDMA detection through the radio mode.
void check_cdma(SimCard *c)
{
    const uint32_t id = id_of(*c);
    if (c->profile == 19 && card_in(id, {card_id(0x16D5, 0x6202), card_id(0x16D5, 0x6502)}))
        return;
    char answer[kAnswerSize];
    int value = 1;
    (void)exchange(c->data_path, "AT+CFUN?\r", answer, sizeof answer);
    if (!parse_number_after(answer, "CFUN:", &value))
        value = 1;
    if (value != 1)
        command_and_wait(c->data_path, "AT+CFUN=1\r", 2);
    (void)exchange(c->data_path, "AT+CRM?\r", answer, sizeof answer);
    if (!parse_number_after(answer, "CRM:", &value))
        value = 1;
    if (value == 1)
        return;
    sim_log(LOG_DEBUG, "THIS IS EVDO MODEM CARD!!\n");
    char path[32];
    (void)snprintf(path, sizeof path, "/tmp/3G%d_CDMA.log", c->i);
    if (mw_write_file(path, "1\n") != 0)
        sim_log(LOG_ERR, "can not write %s", path);
    char dial[kDialSize];
    key_read_str(kKeyDialNumber + c->i, dial, sizeof dial);
    if (dial[0] == '\0')
        key_write_str(kKeyDialNumber + c->i, "#777");
    const char *mode = "AT+CRM=1\r";
    if (c->profile == kProfileVendorQuery && id == card_id(0x16D5, 0x6502))
        mode = "AT+CRM=0\r";
    else if (c->profile == kProfileVendorQuery && id == card_id(0x16D8, 0x6803))
        mode = "AT+CRM=2\r";
    command_and_wait(c->data_path, mode, 2);
}

// Step 9: the card whitelist (the initialisation goes on either way).
void check_whitelist(const SimCard &c)
{
    if (key_read_int(kKeyWhitelistOn, 0) != 1)
        return;
    bool allowed = false;
    for (unsigned k = 0; k < kWhitelistMax && !allowed; ++k) {
        const auto vendor = static_cast<uint32_t>(key_read_int(kKeyWhitelistVendor + k, 0));
        if (vendor == 0)
            break;
        allowed = vendor == c.vendor && static_cast<uint32_t>(key_read_int(kKeyWhitelistProduct + k, 0)) == c.product;
    }
    if (!allowed)
        sim_log(LOG_INFO, "The dongle/module [0x%04X 0x%04X] is not allowed to be used in this device",
                c.vendor, c.product);
    key_write_int(kKeyCardNotAllowed, allowed ? 0 : 1);
}

// Step 10: the operator lock. The IMSI is read from the modem at every
// start, never from the cache, so a SIM swapped since cannot pass on the
// old SIM's number. True when the SIM may be used.
bool check_operator_lock(const SimCard &c)
{
    if (key_read_int(kKeyOperatorLockOn + c.i, 0) != 1)
        return true;
    char imsi[kImsiSize];
    const bool have_imsi = imsi_from_modem(c.i, c.vendor, c.product, c.at_path, imsi, sizeof imsi) == 0;
    for (unsigned k = 0; k < 8 && have_imsi; ++k) {
        char mcc[kLockCodeSize];
        char mnc[kLockCodeSize];
        key_read_str(kKeyLockMcc + 16 * static_cast<unsigned>(c.i) + k, mcc, sizeof mcc);
        key_read_str(kKeyLockMnc + 16 * static_cast<unsigned>(c.i) + k, mnc, sizeof mnc);
        if (mcc[0] == '\0' || mnc[0] == '\0')
            continue;
        const size_t mcc_len = strlen(mcc);
        if (strncmp(imsi, mcc, mcc_len) == 0 && strncmp(imsi + mcc_len, mnc, strlen(mnc)) == 0)
            return true;
    }
    sim_log(LOG_INFO, "This device is locked, please contact to the carrier to unlock this device.");
    key_write_int(kKeyOperatorLocked, 1);
    return false;
}

int init_failed()
{
    sim_log(LOG_DEBUG, "init......open_3g_connection end[-1] fail..\n");
    return -1;
}

// True while the kernel lists the module (the first field of a line of
// /proc/modules below the root prefix, as lsmod prints it).
bool module_loaded(const char *name)
{
    char path[4096];
    if (router_path(path, sizeof path, "/proc/modules") != 0)
        return false;
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return false;
    const size_t len = strlen(name);
    char line[512];
    bool line_start = true;
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        found = line_start && strncmp(line, name, len) == 0 && line[len] == ' ';
        line_start = strchr(line, '\n') != nullptr;
    }
    fclose(f);
    return found;
}

void run_command(std::initializer_list<const char *> args, int timeout_s)
{
    const char *argv[12] = {};
    size_t n = 0;
    for (const char *a : args)
        if (n + 1 < sizeof argv / sizeof argv[0])
            argv[n++] = a;
    const int status = mw_run(argv, timeout_s);
    if (status != 0)
        sim_log(LOG_DEBUG, "%s %s: status %d", argv[0], argv[1] != nullptr ? argv[1] : "", status);
}

// "ATD#777" then "ATH": 1 on "CONNECT", 0 without, -1 when the dial got no
// answer.
int dial_test(SimCard *c, int wait_after_dial_s, int wait_after_hangup_s)
{
    char answer[kAnswerSize];
    const int n = exchange(c->data_path, "ATD#777\r", answer, sizeof answer);
    if (wait_after_dial_s > 0)
        mw_sleep_s(wait_after_dial_s);
    command_and_wait(c->data_path, "ATH\r", wait_after_hangup_s);
    if (n <= 0)
        return -1;
    return strstr(answer, "CONNECT") != nullptr ? 1 : 0;
}

// The diagnostic frames of one card: mode byte and three frames around the
// PIN text.
struct FrameRow {
    uint32_t card;
    int profile; // -1 any, else only this profile; 0 all but profile 19
    int mode;
    const char *frames[3][2]; // prefix, suffix (suffix null: no PIN text)
};

const FrameRow kFrames[] = {
    {card_id(0x16D5, 0x6501), -1, 4, {{"d200007bfc7e", nullptr}, {"d20100", "7d5dfb7e"}, {"d200007bfc7e", nullptr}}},
    {card_id(0x16D5, 0x6502), 19, 6, {{"cf0300f9ac7e", nullptr}, {"d20100", "d56c7e"}, {"cf0100499f7e", nullptr}}},
    {card_id(0x22DE, 0x6801), 19, 6, {{"cf0300f9ac7e", nullptr}, {"d20100", "d56c7e"}, {"cf0100499f7e", nullptr}}},
    {card_id(0x16D5, 0x6502), 0, 6, {{"d200007bfc7e", nullptr}, {"d20100", "7d5dfb7e"}, {"d200007bfc7e", nullptr}}},
    {card_id(0x22DE, 0x6801), 0, 6, {{"d200007bfc7e", nullptr}, {"d20100", "7d5dfb7e"}, {"d200007bfc7e", nullptr}}},
    {card_id(0x16D8, 0x6803), -1, 4, {{"cc004d6c7e", nullptr}, {"8d0104", "0d977e"}, {"63e5a17e", nullptr}}},
};

const FrameRow *frames_of(const SimCard &c)
{
    for (const FrameRow &row : kFrames) {
        if (row.card != id_of(c))
            continue;
        if (row.profile == -1 || (row.profile == 0 && c.profile != 19) || row.profile == c.profile)
            return &row;
    }
    return nullptr;
}

// The frames of the 1EDF cards' own PIN question, asked until decided.
int skt_pin_entry(SimCard *c)
{
    const bool data_if = check_3g_card(c->vendor, c->product, "Data Interface") != 0;
    char answer[kAnswerSize];
    for (int tries = 1; tries <= kSimSilentTries; ++tries) {
        if (id_of(*c) == card_id(0x1EDF, 0x6004) || data_if) {
            (void)exchange(c->data_path, "AT*SKT*PIN?\r", answer, sizeof answer);
            int state = -1;
            int left = 0;
            if (parse_skt_pin(answer, &state, &left)) {
                if (state == 1)
                    return 0;
                if (state == 0 || state == 5)
                    return 1;
            }
        } else {
            (void)dial_test(c, 0, 1);
            if (exchange(c->data_path, "AT$RWPIN\r", answer, sizeof answer) > 0)
                return strstr(answer, "CORRECT") != nullptr ? 1 : 0;
        }
        mw_sleep_s(3);
    }
    return kSimUnknown;
}

} // namespace

int pin_status_check(SimCard *c)
{
    const uint32_t id = id_of(*c);
    char answer[kAnswerSize];
    if (card_in(id, {card_id(0x04CC, 0x231F), card_id(0x13D3, 0x3366), card_id(0x0BDB, 0x190D),
                     card_id(0x0BDB, 0x1910), card_id(0x0BDB, 0x1919)}))
        (void)exchange(c->data_path, "AT+CMEE=1\r", answer, sizeof answer);
    if (c->profile != 17)
        return cpin_check(c, false);

    if (!card_in(id, {card_id(0x16D8, 0x5543), card_id(0x16D8, 0x6002), card_id(0x16D8, 0x6007),
                      card_id(0x16D8, 0x6803), card_id(0x16D8, 0x7006), card_id(0x05C6, 0x1000)}))
        return kSimUnknown;
    Chv1Flags flags{};
    if (ask_until_answered(c, "AT$$CHV1?\r", answer, sizeof answer) == 0)
        return kSimAbsent;
    if (!parse_chv1_flags(answer, &flags))
        return kSimUnknown;
    sim_log(LOG_INFO, "CHV1 flags [%c,%c,%c,%c]", flags.sim, flags.blocked, flags.third, flags.pin);
    if (flags.sim == '0') {
        sim_log(LOG_INFO, "SIM card not inserted");
        return kSimAbsent;
    }
    if (flags.blocked == '1') {
        sim_log(LOG_INFO, "SIM card blocked");
        key_write_int(kKeyErrorCode + c->i, kErrBlocked);
    }
    return flags.pin == '0' ? kSimUsable : kSimPinNeeded;
}

int sim_query_check(SimCard *c, const char *query)
{
    char answer[kAnswerSize];
    int r = kSimUnknown;
    if (strcmp(query, "AT+CPIN?\r") == 0) {
        r = cpin_check(c, true);
    } else if (ask_until_answered(c, query, answer, sizeof answer) == 0) {
        r = kSimAbsent;
    } else if (strcmp(query, "AT+CAD?\r") == 0) {
        sim_log(LOG_DEBUG, "CAD=[%.64s]", answer);
        r = parse_cad_answer(answer);
    } else {
        int state = -1;
        int tries = -1;
        if (parse_skt_pin(answer, &state, &tries)) {
            if ((state == 0 && tries == 3) || (state == 5 && tries == 2))
                r = kSimUsable;
            else if (state == 1 && (tries == 3 || tries == 2))
                r = kSimPinNeeded;
        }
    }
    if (r == kSimPinNeeded) {
        key_write_int(kKeyErrorCode + c->i, kErrPin);
        sim_log(LOG_INFO, "Check PIN Failed,please input the right PIN code.");
    } else {
        key_write_int(kKeyErrorCode + c->i, kErrNone);
        if (r != kSimUsable)
            sim_log(LOG_INFO, "other event");
    }
    return r;
}

int diag_pin_entry(SimCard *c, const char *pin)
{
    const uint32_t id = id_of(*c);
    int r = kSimUnknown;
    if (id == card_id(0x1EDF, 0x6003) || id == card_id(0x1EDF, 0x6004)) {
        r = skt_pin_entry(c);
    } else {
        const int dial = dial_test(c, 0, 1);
        if (dial < 0)
            return kSimUnknown;
        if (dial == 1) {
            r = kSimUsable;
        } else {
            const FrameRow *row = frames_of(*c);
            const bool is_6803 = id == card_id(0x16D8, 0x6803);
            char text[17];
            if (row == nullptr || pin_frame_text(pin, is_6803 ? "00" : "ff", text, sizeof text) != 0)
                return kSimUnknown;
            if (c->vendor == 0x16D5 || c->vendor == 0x22DE) {
                for (int k = 0; k < 6; ++k) {
                    run_command({"rmmod", "option"}, 10);
                    run_command({"rmmod", "usbserial"}, 10);
                    if (!module_loaded("usbserial"))
                        break;
                }
            } else if (is_6803) {
                run_command({"rmmod", "option"}, 10);
                run_command({"rmmod", "option"}, 10);
                run_command({"rmmod", "usbserial"}, 10);
            }
            char vendor[8];
            char product[8];
            char mode[8];
            (void)snprintf(vendor, sizeof vendor, "0x%04x", c->vendor);
            (void)snprintf(product, sizeof product, "0x%04x", c->product);
            (void)snprintf(mode, sizeof mode, "0x%02x", row->mode);
            for (const auto &frame : row->frames) {
                char hex[64];
                (void)snprintf(hex, sizeof hex, "%s%s%s", frame[0], frame[1] != nullptr ? text : "",
                               frame[1] != nullptr ? frame[1] : "");
                run_command({"modem", "-v", vendor, "-p", product, "-m", mode, "-M", hex}, 30);
                if (!is_6803)
                    mw_sleep_s(2);
            }
            explicit_bzero(text, sizeof text);
            const bool is_6501 = id == card_id(0x16D5, 0x6501);
            if (!is_6803) {
                run_command({"rmmod", "option"}, 10);
                run_command({"rmmod", "usbserial"}, 10);
            }
            run_command({"modprobe", "option"}, 10);
            mw_sleep_s(is_6501 ? 2 : 4);
            r = dial_test(c, 1, is_6501 ? 2 : 1) == 1 ? kSimUsable : kSimAbsent;
            if (is_6501) {
                mw_sleep_s(5);
                key_write_int(kKeyErrorCode + c->i, kErrNone);
            } else {
                key_write_int(kKeyPinFlowError, 0);
            }
        }
    }
    int signal = -1;
    for (int k = 0; k < 5; ++k) {
        if (k > 0)
            mw_sleep_s(1);
        signal = get_signal_strength(c->i, c->vendor, c->product, c->at_path, 1, 0);
        if (signal > 0)
            break;
    }
    sim_log(LOG_DEBUG, "usb_pin_control=[%d] hotplug_status=[%d]", r, signal);
    return r;
}

int open_3g_connection(int u, int i)
{
    // A slot or port out of range (no 3G slot matched the port) writes no key.
    if (mw_cdb < 0 || u < 0 || u >= kUsbPorts || i < 0 || i >= k3gSlots)
        return init_failed();
    SimCard c{};
    c.u = u;
    c.i = i;
    c.profile = key_read_int(kKeyProfile + i, 0);
    const int prefer_mode = key_read_int(kKeyPreferModeOn + i, 0);
    key_write_int(kKeyErrorCode + i, kErrNone);
    const UsbModem &m = usb_modem[u];
    c.vendor = m.vendor & 0xFFFF;
    c.product = m.product & 0xFFFF;
    const size_t link_len = strnlen(m.modem_link, sizeof m.modem_link);
    const size_t link2_len = strnlen(m.modem2_link, sizeof m.modem2_link);
    if (link2_len == 0 || link_len == sizeof m.modem_link || link2_len == sizeof m.modem2_link)
        return init_failed();
    (void)snprintf(c.data_path, sizeof c.data_path, "/dev/%.*s", static_cast<int>(link_len), m.modem_link);
    (void)snprintf(c.at_path, sizeof c.at_path, "/dev/%.*s", static_cast<int>(link2_len), m.modem2_link);

    // The cached IMSI belongs to whatever SIM was in at the last start.
    char cache[4096];
    if (imsi_cache_path(i, cache, sizeof cache) == 0)
        (void)unlink(cache);

    wake_up(c, kWakeBeforeSimCheck);

    char pin[kPinSize];
    key_read_str(kKeyPin + i, pin, sizeof pin);
    const int sim = check_sim(&c);
    if (sim == kSimAbsent) {
        publish(c, kErrNoSim, kStatusNoSim);
        sim_log(LOG_INFO, "SIM not inserted! Please check if SIM card is inserted");
    } else if (sim == kSimUsable) {
        publish(c, -1, kStatusUsable);
    } else if (sim == kSimPinNeeded) {
        const PinStep step = enter_pin(&c, pin);
        explicit_bzero(pin, sizeof pin);
        if (step == PinStep::kFail)
            return init_failed();
        if (step == PinStep::kEnd)
            return 0;
    }
    explicit_bzero(pin, sizeof pin);

    wake_up(c, kWakeAfterSimCheck);
    check_cdma(&c);

    const uint32_t id = id_of(c);
    if (card_in(id, {card_id(0x1C9E, 0x9603), card_id(0x19D2, 0x1300)}))
        set_band_selection(i, c.vendor, c.product, c.data_path, c.at_path);
    if (prefer_mode == 1 || c.profile == 9)
        set_prefer_mode(i, c.vendor, c.product, c.data_path, c.at_path);
    if (key_read_int(kKeyNetworkSelectOn + i, 0) == 1)
        set_network_select(u, i, c.data_path);

    check_whitelist(c);
    if (!check_operator_lock(c))
        return init_failed();

    (void)get_modem_info(u, i);

    if (id == card_id(0x0408, 0xE905))
        command_and_wait(c.data_path, "AT+CGATT=0\r", 0);
    else if (id == card_id(0x12D1, 0x1001))
        command_and_wait(c.data_path, "AT\r", 2);

    if (!card_in(id, {card_id(0x04E8, 0x6761), card_id(0x05C6, 0x3197), card_id(0x0EAB, 0x511B),
                      card_id(0x0EAB, 0x511F), card_id(0x106C, 0x3711), card_id(0x106C, 0x3714),
                      card_id(0x1199, 0x0023), card_id(0x1199, 0x0025), card_id(0x1199, 0x0120),
                      card_id(0x1410, 0x2110), card_id(0x1410, 0x6000), card_id(0x16D5, 0x6502),
                      card_id(0x16D8, 0x4000), card_id(0x16D8, 0x5531), card_id(0x16D8, 0x5553),
                      card_id(0x16D8, 0x6803), card_id(0x16D8, 0x7003), card_id(0x16D8, 0x7006),
                      card_id(0x19D2, 0x0031), card_id(0x19D2, 0x2002), card_id(0x1EDF, 0x6003),
                      card_id(0x22DE, 0x6801), card_id(0x1410, 0xB001), card_id(0x19D2, 0xFFFE)})) {
        key_write_int(kKeySlotReady + i, 1);
        key_write_int(kKeyModemReady, 1);
    }
    key_write_int(kKeyInitDone, 1);
    sim_log(LOG_DEBUG, "init......open_3g_connection end[0]\n");
    return 0;
}
