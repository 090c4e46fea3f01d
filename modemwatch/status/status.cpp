// Network, registration and signal status: the periodic status query with
// its answer parser, and the one-shot signal strength and network name
// readers used while the modem is brought up.
#include "status.h"

#include <errno.h>
#include <sys/msg.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "at_channel.h"
#include "cfgdb.h"
#include "fixed_str.h"
#include "imsi.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "mw_time.h"
#include "router_root.h"
#include "status_parse.h"

namespace {

// Keys (i = 3G slot, u = USB port).
constexpr unsigned int kKeyOperatorName = 0x801E1001;   // + i, string
constexpr unsigned int kKeyPortOperator = 0x80550190;   // + u, string
constexpr unsigned int kKeyServiceType = 0x801E1301;    // + i
constexpr unsigned int kKeyMtkServiceType = 0x801E1300;
constexpr unsigned int kKeyNetworkType = 0x805501A0;    // + u
constexpr unsigned int kKeyRadioText = 0x801E3E01;      // + i, string
constexpr unsigned int kKeyPacketReg = 0x801E1901;      // + i
constexpr unsigned int kKeyCircuitReg = 0x801E1A01;     // + i
constexpr unsigned int kKeySignalRaw = 0x801E0F01;      // + i
constexpr unsigned int kKeySignalPercent = 0x801E0E01;  // + i
constexpr unsigned int kKeyConnection = 0x801E0701;     // + i
constexpr unsigned int kKeySignalLog = 0x001E002A;
constexpr unsigned int kKeyProfile = 0x001E2210;        // + i

constexpr long kQueryTimeoutUs = 500000;
constexpr long kNameTimeoutUs = 800000;
// Cards that must be switched to the long name format ask again; a card
// that never switches is not asked for ever.
constexpr int kCopsFormatRounds = 3;

constexpr size_t kNotifySize = 8192;
struct NotifyMessage {
    long mtype;
    char text[kNotifySize];
};

// What the status unit keeps between two queries: signal logging
// remembers what it logged last.
struct StatusState {
    int logged_percent = -1;
    int logged_type = -1;
};
StatusState g_status;

void send_notification(int qid, const char *text, const char *what)
{
    NotifyMessage msg{};
    msg.mtype = 1;
    copy_field(msg.text, sizeof msg.text, text);
    if (msgsnd(qid, &msg, kNotifySize, IPC_NOWAIT) != 0)
        syslog(LOG_ERR, "Failed to push %s notification(%d)\n", what, errno);
}

const char *service_label(int type)
{
    switch (type) {
    case 0: return "2G";
    case 1: return "None";
    case 2: return "3G";
    case 3: return "4G";
    default: return "None";
    }
}

void write_register_file(const char *format, int u, int state)
{
    char path[64];
    char text[16];
    std::snprintf(path, sizeof path, format, u);
    std::snprintf(text, sizeof text, "%d", state);
    if (mw_write_file(path, text) != 0)
        syslog(LOG_DEBUG, "can not write %s", path);
}

// "+CGREG:" and "+CREG:" lines.
void registration_line(const RegInfo &reg, const char *file_format, unsigned int key, int i, int u)
{
    if (reg.query_now)
        usb_modem[u].query_now = 1;
    write_register_file(file_format, u, reg.state);
    key_write_int(key + i, reg.state);
}

void csq_line(int value, int i)
{
    if (value >= 0 && value <= 100)
        key_write_int(kKeySignalRaw + i, value);
    int percent = csq_status_percent(value);
    key_write_int(kKeySignalPercent + i, percent);
    if (key_read_int(kKeySignalLog, 0) != 1)
        return;
    int type = key_read_int(kKeyServiceType + i, -1);
    if (percent == g_status.logged_percent && type == g_status.logged_type)
        return;
    g_status.logged_percent = percent;
    g_status.logged_type = type;
    syslog(LOG_INFO, "Service Type: %s, Signal Strength: CSQ = %d%%\n", service_label(type),
           percent);
}

// MTK cards report their service type through "+ERAT:" instead.
bool is_mtk_card(uint32_t vendor, uint32_t product)
{
    return vendor == 0x2001 || vendor == 0x2020 || (product >= 0x7D00 && product <= 0x7D04) ||
           product == 0x4002;
}

void cops_line(CopsResult result, CopsInfo *cops, int i, int u)
{
    switch (result) {
    case CopsResult::kNoQuotes:
        usb_modem[u].query_now = 1;
        return;
    case CopsResult::kBad:
        return;
    case CopsResult::kName:
        break;
    }
    status_operator_name(cops->name, sizeof cops->name);
    key_write_str(kKeyPortOperator + u, cops->name);
    key_write_str(kKeyOperatorName + i, cops->name);
    if (cops->has_act && !is_mtk_card(usb_modem[u].vendor, usb_modem[u].product)) {
        key_write_int(kKeyServiceType + i, cops->act);
        key_write_int(kKeyNetworkType + u, cops->act);
    }
}

void erat_line(const EratInfo &erat, int i, int u)
{
    key_write_str(kKeyRadioText + i, erat.text);
    key_write_int(kKeyNetworkType + u, erat.type);
    key_write_int(kKeyServiceType + i, erat.type);
    key_write_int(kKeyMtkServiceType, erat.type);
}

// What one parsed answer line asks for.
void status_line(StatusLine *line, int i, int u)
{
    switch (line->kind) {
    case StatusKind::kSmsNotice:
        send_notification(mw_sms_qid, line->text, "SMS");
        break;
    case StatusKind::kRing:
        if (mw_phone_support == 1)
            send_notification(mw_phone_qid, "RING", "phone");
        break;
    case StatusKind::kQcnr:
        key_write_int(kKeyServiceType + i, line->value);
        break;
    case StatusKind::kPacketReg:
        if (line->ok)
            registration_line(line->reg, "/var/config_%d/3g_register_status", kKeyPacketReg, i, u);
        break;
    case StatusKind::kCircuitReg:
        if (line->ok)
            registration_line(line->reg, "/var/config_%d/3g_voice_register_status",
                              kKeyCircuitReg, i, u);
        break;
    case StatusKind::kSignal:
        if (line->ok)
            csq_line(line->value, i);
        break;
    case StatusKind::kOperator:
        cops_line(line->cops_result, &line->cops, i, u);
        break;
    case StatusKind::kRadio:
        if (line->ok)
            erat_line(line->erat, i, u);
        break;
    case StatusKind::kContext:
        if (line->ok && line->value != 1 && key_read_int(kKeyConnection + i, 0) == 2)
            key_write_int(kKeyConnection + i, 0);
        break;
    case StatusKind::kOther:
        break;
    }
}

// The raw value last stored, as a percent; -1 when there is none.
int stored_signal(int i)
{
    int percent = -1;
    int raw = key_read_int(kKeySignalRaw + i, -1);
    if (raw < 0 || !csq_reader_percent(raw, &percent))
        return -1;
    return percent;
}

int cind_signal(int i, const char *at_path, long seconds, long microseconds)
{
    char answer[kAnswerSize];
    if (mw_at(at_path, "AT+CIND?\r", answer, sizeof answer, seconds, microseconds) <= 0)
        return -1;
    int level = 0;
    if (parse_cind_signal(answer, &level)) {
        if (level < 0 || level > 5)
            return 0;
        int percent = level * 20;
        key_write_int(kKeySignalPercent + i, percent);
        if (percent == 0) {
            int state = 0;
            if (mw_at(at_path, "AT+CFUN?\r", answer, sizeof answer, 1, 0) > 0 &&
                parse_cfun(answer, &state) && state != 1)
                (void)mw_at(at_path, "AT+CFUN=1\r", answer, sizeof answer, 1, 0);
        }
        return percent;
    }
    if (std::strstr(answer, "ERROR") != nullptr)
        key_write_int(kKeySignalPercent + i, 0);
    return -1;
}

// "AT^SYSINFO" of card 1AB7:5730: roaming and service type, also kept in
// two small files for the dial-up side.
void sysinfo_5730(int i, const char *at_path)
{
    char answer[kAnswerSize];
    if (mw_at(at_path, "AT^SYSINFO\r", answer, sizeof answer, 0, kNameTimeoutUs) <= 0)
        return;
    SysinfoInfo info{};
    if (!parse_sysinfo(answer, &info))
        return;
    if (info.roaming)
        key_write_int(kKeyPacketReg + i, 5);
    (void)mw_write_file("/tmp/roam", info.roaming ? "1\n" : "0\n");
    (void)mw_write_file("/tmp/service_type", info.service_type == 0 ? "0\n" : "2\n");
    key_write_int(kKeyServiceType + i, info.service_type);
}

bool file_exists(const char *abs_path)
{
    char path[4096];
    return router_path(path, sizeof path, abs_path) == 0 && access(path, F_OK) == 0;
}

} // namespace

void query_3g_status()
{
    if (!port_ok(mw_usb))
        return;
    const UsbModem &m = usb_modem[mw_usb];
    static const char *const kMtk[] = {"AT+COPS?\r", "AT+CGREG?\r", "AT+CSQ\r",   "AT+CREG?\r",
                                       "AT+ERAT?\r", "AT+CGACT?\r", nullptr};
    static const char *const kEa47[] = {"AT+COPS?\r", "AT+CGREG?\r", "AT+CSQ\r", "AT+CREG?\r",
                                        "AT+CGACT?\r", nullptr};
    static const char *const kMtkOld[] = {"AT+COPS?\r", "AT+CSQ\r", "AT+CGREG?\r", "AT+CREG?\r",
                                          "AT+ERAT?\r", nullptr};
    static const char *const kPlain[] = {"AT+COPS?\r", "AT+CSQ\r", "AT+CGREG?\r", "AT+CREG?\r",
                                         nullptr};
    const char *const *list = kPlain;
    if (card_in(m.vendor, m.product, {{0x2001, 0x7D04}, {0x2020, 0x4002}}))
        list = kMtk;
    else if (card_in(m.vendor, m.product, {{0x0408, 0xEA47}}))
        list = kEa47;
    else if (m.vendor == 0x2001 && m.product >= 0x7D00 && m.product <= 0x7D03)
        list = kMtkOld;
    char answer[kAnswerSize];
    for (; *list != nullptr; ++list) {
        if (mw_at(m.at_device, *list, answer, sizeof answer, 0, kQueryTimeoutUs) > 0)
            parse_status_answer(answer);
        mw_sleep_us(100000);
    }
}

void parse_status_answer(const char *answer)
{
    if (answer == nullptr || !slot_ok(mw_slot) || !port_ok(mw_usb))
        return;
    static StatusLine line; // 8 KiB, the daemon's single thread
    size_t pos = 0;
    while (next_status_line(answer, &pos, &line))
        status_line(&line, mw_slot, mw_usb);
}

int get_signal_strength(int i, uint32_t vendor, uint32_t product, const char *at_path,
                        long seconds, long microseconds)
{
    if (!slot_ok(i))
        return -1;
    if (vendor == 0x0FCE && product == 0xD0CF)
        return cind_signal(i, at_path, seconds, microseconds);
    char answer[kAnswerSize];
    if (mw_at(at_path, "AT+CSQ\r", answer, sizeof answer, seconds, microseconds) <= 0)
        return stored_signal(i);
    int value = 0;
    CsqAnswer kind = parse_csq_answer(answer, &value);
    if (kind == CsqAnswer::kError) {
        if (mw_at(at_path, "AT+CSQ?\r", answer, sizeof answer, seconds, microseconds) <= 0)
            return stored_signal(i);
        kind = parse_csq_answer(answer, &value);
        if (kind == CsqAnswer::kError) {
            key_write_int(kKeySignalRaw + i, 0);
            key_write_int(kKeySignalPercent + i, 0);
            return -1;
        }
    }
    int percent = 0;
    if (kind != CsqAnswer::kValue || !csq_reader_percent(value, &percent))
        return -1;
    key_write_int(kKeySignalRaw + i, value);
    key_write_int(kKeySignalPercent + i, percent);
    return percent;
}

int get_3g_network_name(int i, uint32_t vendor, uint32_t product, const char *at_path,
                        char *name, size_t size)
{
    if (size > 0)
        name[0] = '\0';
    if (!slot_ok(i) || size == 0)
        return -1;
    char answer[kAnswerSize];
    if (vendor == 0x1AB7 && product == 0x5730 && !file_exists("/tmp/set_LC5730")) {
        if (mw_at(at_path, "AT+COPS=3,1\r", answer, sizeof answer, 0, 200000) > 0 &&
            std::strstr(answer, "OK") != nullptr)
            (void)mw_write_file("/tmp/set_LC5730", "");
    }
    if (card_in(vendor, product, {{0x1410, 0xB001}, {0x1D74, 0x2300}}))
        return -1;
    const int profile = key_read_int(kKeyProfile + i, 0);
    const bool docomo = profile == 14 && vendor == 0x1004 && product == 0x6124;
    const bool asks_format = card_in(vendor, product,
                                     {{0x12D1, 0x1001},
                                      {0x12D1, 0x14AC},
                                      {0x19D2, 0x0031},
                                      {0x1AB7, 0x5731},
                                      {0x12D1, 0x140C}});
    for (int round = 0;; ++round) {
        if (mw_at(at_path, "AT+COPS?\r", answer, sizeof answer, 0, kNameTimeoutUs) <= 0) {
            std::printf("get_3g_network_name Fail !!");
            if (docomo) {
                copy_field(name, size, "NTT Docomo");
                key_write_str(kKeyOperatorName + i, name);
            }
            if (vendor == 0x106C && product == 0x3718) {
                syslog(LOG_DEBUG, "#%d,now is roaming!!\n", i + 1);
                key_write_int(kKeyServiceType + i, 2);
            }
            return -1;
        }
        if (std::strstr(answer, "COPS:") == nullptr)
            return -1;
        if (!asks_format || round >= kCopsFormatRounds || !cops_format_is_0_or_2(answer))
            break;
        (void)mw_at(at_path, "AT+COPS=3,1\r", answer, sizeof answer, 0, 1);
    }
    CopsInfo cops{};
    if (parse_cops(answer, &cops) != CopsResult::kName)
        return -1;
    if (docomo)
        copy_field(cops.name, sizeof cops.name, "NTT Docomo");
    reader_operator_name(cops.name, sizeof cops.name);
    copy_field(name, size, cops.name);
    key_write_str(kKeyOperatorName + i, name);
    if (cops.has_act)
        key_write_int(kKeyServiceType + i, cops.act);
    if (vendor == 0x1AB7 && product == 0x5730) {
        sysinfo_5730(i, at_path);
    } else if (vendor == 0x2001 && product >= 0x7D00 && product <= 0x7D03) {
        std::printf("This is MTK card\n");
        key_write_int(kKeyServiceType + i, 2);
    }
    char imsi[32] = "";
    if (read_imsi(i, vendor, product, at_path, imsi, sizeof imsi) == 0 &&
        std::strncmp(imsi, "5300114", 7) == 0) {
        copy_field(name, size, "TelstraClear");
        key_write_str(kKeyOperatorName + i, name);
    }
    return 0;
}
