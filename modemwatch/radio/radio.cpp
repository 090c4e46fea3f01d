// Radio settings applied while the modem is brought up: frequency band,
// preferred network mode and a manual network selection. Each is one AT
// command (or a short sequence) chosen from a per-card table; answers are
// not acted on.
#include "radio.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "at_channel.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "mw_time.h"

namespace {

constexpr unsigned int kKeyBand = 0x001E002B;
constexpr unsigned int kKeyPreferMode = 0x001E2150;    // + i
constexpr unsigned int kKeySelectName = 0x001E2280;    // + i, string
constexpr unsigned int kKeySelectAct = 0x001E2290;     // + i
constexpr size_t kSelectNameSize = 256;
constexpr int kQmiSetLimitS = 30;

void send(const char *path, const char *command)
{
    char answer[kAnswerSize];
    (void)mw_at(path, command, answer, sizeof answer, 1, 0);
}

// One row of the preferred mode table: the cards, the port and a command
// per value (nullptr: nothing is sent).
struct ModeRow {
    CardId cards[3]; // unused entries are {0, 0}
    bool data_port;
    const char *command[9];
};

const ModeRow kModeRows[] = {
    {{{0x04CC, 0x226E}},
     false,
     {"AT^SYSCONFIG=2,2,0,2\r", "AT^SYSCONFIG=13,1,0,2\r", "AT^SYSCONFIG=15,2,0,2\r",
      "AT^SYSCONFIG=2,1,0,2\r", "AT^SYSCONFIG=2,2,0,2\r"}},
    {{{0x0AF0, 0x7601}}, true, {"AT_OPSYS=3,2\r", "AT_OPSYS=0,2\r", "AT_OPSYS=1,2\r"}},
    {{{0x0681, 0x0040}, {0x0681, 0x0047}},
     true,
     {"at^scfg=\"radio/band\",\"127\"\r", "at^scfg=\"radio/band\",\"15\"\r",
      "at^scfg=\"radio/band\",\"112\"\r"}},
    {{{0x1A8D, 0x1007}, {0x1A8D, 0x1008}, {0x1A8D, 0x100D}},
     true,
     {"AT$PREFNETTYPE=2\r", "AT$PREFNETTYPE=4\r", "AT$PREFNETTYPE=0\r", "AT$PREFNETTYPE=3\r",
      "AT$PREFNETTYPE=1\r", "AT$PREFNETTYPE=5\r", "AT$PREFNETTYPE=6\r", "AT$PREFNETTYPE=7\r",
      "AT$PREFNETTYPE=8\r"}},
    {{{0x1199, 0x683C}, {0x1199, 0x6802}, {0x1199, 0x68A3}},
     false,
     {"AT!SELRAT=0\r", "AT!SELRAT=2\r", "AT!SELRAT=1\r", "AT!SELRAT=4\r", "AT!SELRAT=3\r"}},
    {{{0x0408, 0xEA05}, {0x0408, 0xEA06}},
     false,
     {"AT*QCMO=4\r", "AT*QCMO=13\r", "AT*QCMO=14\r", "AT*QCMO=13\r", "AT*QCMO=14\r"}},
    {{{0x19D2, 0x0073}, {0x19D2, 0xFFF1}},
     true,
     {"AT^PREFMODE=8\r", "AT^PREFMODE=2\r", "AT^PREFMODE=4\r"}},
    {{{0x19D2, 0xFFED}, {0x1C9E, 0x9E00}},
     false,
     {"AT^PREFMODE=8\r", "AT^PREFMODE=2\r", "AT^PREFMODE=4\r", "AT^PREFMODE=8\r",
      "AT^PREFMODE=8\r"}},
    {{{0x1C9E, 0x9603}},
     false,
     {"AT+MODODR=2\r", "AT+MODODR=3\r", "AT+MODODR=1\r", "AT+MODODR=4\r", "AT+MODODR=2\r"}},
    {{{0x19D2, 0x1300}},
     false,
     {"AT+ZSNT=0,0,0\r", "AT+ZSNT=1,0,0\r", "AT+ZSNT=2,0,0\r", "AT+ZSNT=0,0,1\r",
      "AT+ZSNT=0,0,2\r"}},
    {{{0x0BDB, 0x190D}, {0x0BDB, 0x1910}, {0x0BDB, 0x1919}},
     true,
     {"AT+CFUN=1\r", "AT+CFUN=5\r", "AT+CFUN=6\r", "AT+CFUN=5\r", "AT+CFUN=6\r"}},
    {{{0x04CC, 0x231F}, {0x13D3, 0x3366}}, false, {"AT+CFUN=1\r", "AT+CFUN=5\r", "AT+CFUN=6\r"}},
    {{{0x2020, 0x4002}, {0x2001, 0x7D04}}, false, {"AT+ERAT=2\r", "AT+ERAT=0\r", "AT+ERAT=1\r"}},
};

void qmi_set(const char *mode)
{
    const char *const argv[] = {"Qmi_set", "-prefmode", mode, nullptr};
    if (mw_run(argv, kQmiSetLimitS) != 0)
        syslog(LOG_DEBUG, "Qmi_set -prefmode %s failed", mode);
}

// "AT+CGATT=0", the network selection, "AT+CGATT=1": detach, choose, attach.
void reattach(const char *path, const char *cops)
{
    send(path, "AT+CGATT=0\r");
    mw_sleep_s(2);
    send(path, cops);
    mw_sleep_s(2);
    send(path, "AT+CGATT=1\r");
}

} // namespace

const char *band_command(uint32_t vendor, uint32_t product, int value)
{
    static const char *const kZte[] = {"AT+ZBANDI=0\r", "AT+ZBANDI=1\r", "AT+ZBANDI=2\r",
                                       "AT+ZBANDI=3\r", "AT+ZBANDI=4\r"};
    static const char *const kBnd[] = {
        "AT+BNDPRF=896,1272,131072\r", "AT+BNDPRF=0,1024,0\r", "AT+BNDPRF=896,80,0\r",
        "AT+BNDPRF=0,8,0\r",           "AT+BNDPRF=0,32,0\r",   "AT+BNDPRF=0,128,0\r",
        "AT+BNDPRF=896,96,0\r",        "AT+BNDPRF=0,0,131072\r", "AT+BNDPRF=0,40,0\r",
        "AT+BNDPRF=0,64,0\r"};
    if (vendor == 0x19D2 && product == 0x1300 && value >= 0 && value < 5)
        return kZte[value];
    if (vendor == 0x1C9E && product == 0x9603 && value >= 0 && value < 10)
        return kBnd[value];
    return nullptr;
}

const char *prefer_mode_command(uint32_t vendor, uint32_t product, int value, bool *data_port)
{
    for (const ModeRow &row : kModeRows) {
        bool match = false;
        for (const CardId &c : row.cards)
            match = match || (c.vendor != 0 && c.vendor == vendor && c.product == product);
        if (!match)
            continue;
        *data_port = row.data_port;
        return value >= 0 && value < 9 ? row.command[value] : nullptr;
    }
    return nullptr;
}

bool operator_name_ok(const char *name)
{
    for (const char *p = name; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

void set_band_selection(int, uint32_t vendor, uint32_t product, const char *,
                        const char *at_path)
{
    const int value = key_read_int(kKeyBand, -1);
    if (const char *command = band_command(vendor, product, value))
        send(at_path, command);
}

void set_prefer_mode(int i, uint32_t vendor, uint32_t product, const char *data_path,
                     const char *at_path)
{
    if (!slot_ok(i))
        return;
    const int value = key_read_int(kKeyPreferMode + i, -1);
    if (vendor == 0x05C6 && product == 0x9011) {
        switch (value) {
        case 0: send(data_path, "AT+COPS=0\r"); break;
        case 2: qmi_set("3G"); break;
        case 4: send(data_path, "AT+COPS=0,,,2\r"); break;
        case 5: qmi_set("LTE"); break;
        case 6: send(data_path, "AT+COPS=0,,,7\r"); break;
        default: break;
        }
        return;
    }
    if (card_in(vendor, product, {{0x05C6, 0x9025}, {0x05C6, 0x9046}, {0x1435, 0x0918}})) {
        switch (value) {
        case 0: send(data_path, "AT+COPS=0\r"); break;
        case 2: reattach(data_path, "AT+COPS=0,,,2\r"); break;
        case 4: send(data_path, "AT+COPS=0,,,2\r"); break;
        case 5: reattach(data_path, "AT+COPS=0,,,7\r"); break;
        case 6: send(data_path, "AT+COPS=0,,,7\r"); break;
        default: break;
        }
        return;
    }
    bool data_port = false;
    if (const char *command = prefer_mode_command(vendor, product, value, &data_port))
        send(data_port ? data_path : at_path, command);
}

void set_network_select(int u, int i, const char *data_path)
{
    if (!slot_ok(i) || u < 0 || u >= kUsbPorts)
        return;
    char name[kSelectNameSize];
    (void)key_read_str(kKeySelectName + i, name, sizeof name);
    const int act = key_read_int(kKeySelectAct + i, 0);
    if (!operator_name_ok(name)) {
        syslog(LOG_INFO, "network select: operator name refused (quote or control character)");
        return;
    }
    char command[kSelectNameSize + 32];
    std::snprintf(command, sizeof command, "AT+COPS=1,0,\"%s\",%d\r", name, act);
    char answer[kAnswerSize];
    const int n = mw_at(data_path, command, answer, sizeof answer, 1, 0);
    if (n < 0)
        std::printf("at command fail\n");
    std::string text = std::string(command) + ", result = " + answer;
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/%d_network_select_ret", u);
    if (mw_write_file(path, text.c_str()) != 0)
        syslog(LOG_DEBUG, "can not write %s", path);
    if (std::strstr(answer, "OK") != nullptr)
        syslog(LOG_INFO, "network select [%s] is done! \n", name);
    else
        syslog(LOG_INFO, "network select [%s] is fail! \n", name);
}
