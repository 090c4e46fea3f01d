// Modem identification: the model name from the card tables or from the
// modem's answers with per-card corrections, and the information round
// (model name, signal strength, network name) with its scores.
#include "ident.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "at_channel.h"
#include "fixed_str.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "mw_time.h"
#include "status.h"
#include "status_parse.h"
#include "wwan.h"

namespace {

constexpr unsigned int kKeyModelName = 0x801E0D01; // + i, string
constexpr unsigned int kKeyErrorCode = 0x801E1101; // + i
constexpr unsigned int kKeyProfile = 0x001E2210;   // + i
constexpr unsigned int kKeyRadioRestart = 0x001E0033;
constexpr int kErrorModelUnknown = 3;
constexpr size_t kNameSize = 128;
constexpr int kUnloadLimitS = 60;

constexpr int kScoreModel = 1;
constexpr int kScoreSignal = 3;
constexpr int kScoreName = 5;

struct ModelRow {
    uint32_t vendor;
    uint32_t product;
    const char *name;
};

constexpr ModelRow kProfile2[] = {
    {0x1A8D, 0x1003, "C-100"},
    {0x1A8D, 0x100D, "C-321"},
    {0x1A8D, 0x2006, "C-331"},
};

constexpr ModelRow kProfile23[] = {
    {0x04E8, 0x6761, "Samsung SWC-U200"},  {0x12D1, 0x1001, "Huawei E1550"},
    {0x12D1, 0x14AC, "Huawei E150"},       {0x16D5, 0x6501, "AnyDATA 300 series"},
    {0x16D5, 0x6502, "AnyDATA 500 series"}, {0x16D8, 0x6803, "C-motech CNU-680"},
    {0x19D2, 0x0031, "ZTE USB MODEM"},     {0x1BBB, 0x0000, "Alcatel X060S"},
    {0x1C9E, 0x9603, "Flyer U12"},         {0x1EDF, 0x6003, "SELECT(R) USB Modem"},
    {0x1EDF, 0x6004, "Airplus MCD-650"},   {0x22DE, 0x6801, "Wetelecom WMD-200A"},
};

constexpr ModelRow kProfile10[] = {
    {0x16D5, 0x6501, "Anydata modem"}, {0x16D5, 0x6502, "Anydata modem"},
    {0x19D2, 0xFFFE, "ZTE modem"},     {0x19D2, 0xFFFF, "ZTE modem"},
    {0x1EDF, 0x6003, "Skylink modem"},
};

constexpr ModelRow kProfile24[] = {
    {0x0AF0, 0xD033, "GI0322"},      {0x1004, 0x6141, "LG LUU-2100TI"},
    {0x1199, 0x6856, "AirCard 875U"}, {0x1199, 0x6880, "C885"},
    {0x230D, 0x0001, "Zoom 3G+ modem"},
};

constexpr ModelRow kSierra[] = {
    {0x1199, 0x6820, "Sierra AC875"},  {0x1199, 0x6850, "Sierra AC880"},
    {0x1199, 0x6851, "Sierra AC881"},  {0x1199, 0x6852, "Sierra AC880E"},
    {0x1199, 0x6853, "Sierra AC881E"}, {0x1199, 0x6855, "Sierra AC880U"},
    {0x1199, 0x6856, "Sierra AC881U"},
};

// The fixed list of other vendors; the first matching row wins. 1A8D:1002,
// 1A8D:1003 and 1C9E:9000 have conditions and are handled before it.
constexpr ModelRow kCards[] = {
    {0x0482, 0x0204, "iBurst USB Modem"},
    {0x0B3C, 0xC003, "Olivetti Olicard"},
    {0x1004, 0x6114, "LG HDM-2100"},
    {0x1291, 0x0011, "FLASH OFDM DEVICE"},
    {0x0408, 0xEA05, "3G Modem"},
    {0x0408, 0xEA06, "3G Modem"},
    {0x04E8, 0x6772, "H128"},
    {0x05C6, 0x00A0, "D-Link 162R"},
    {0x05C6, 0x3100, "eGO3"},
    {0x05C6, 0x3197, "CM405"},
    {0x05C6, 0x6000, "UC128"},
    {0x07D1, 0x3E01, "DWM-152_C1"},
    {0x07D1, 0x3E02, "DWM-156_C1"},
    {0x07D1, 0x7E0C, "DWM-156 A2"},
    {0x0805, 0x480F, "T600"},
    {0x080D, 0x0205, "CU189"},
    {0x0BC3, 0x0001, "IPWirelsss USB Modem"},
    {0x0C88, 0x17DA, "Kyocera KPC650"},
    {0x0EAB, 0xC893, "SHber E750"},
    {0x0FD1, 0x1000, "D301"},
    {0x106C, 0x3716, "UMW190"},
    {0x1266, 0x1009, "Digicom S.p.A. HSUPA C"},
    {0x12D1, 0x1C05, "Huawei E173S "},
    {0x12D1, 0x1D09, "ET128"},
    {0x16D5, 0x6202, "Anydata series"},
    {0x16D5, 0x6501, "ADU-300/ADU-310"},
    {0x16D5, 0x6502, "ADU-635WA"},
    {0x16D8, 0x6281, "CGU-628A"},
    {0x16D8, 0x4000, "CCU-700"},
    {0x16D8, 0x5543, "CNU-550"},
    {0x16D8, 0x6002, "CNU-680E"},
    {0x16D8, 0x6008, "CMU-301"},
    {0x16D8, 0x700B, "CBU-450D"},
    {0x1726, 0x1000, "3G/EVDO Modem"},
    {0x1782, 0x3D01, "lenovo TD-HSDPA"},
    {0x17AF, 0x6002, "GSMART MD800"},
    {0x1983, 0x0301, "WAVECOM PCIE-100"},
    {0x198A, 0x0002, "LM-700r"},
    {0x19D2, 0x0003, "ZTE Modem"},
    {0x19D2, 0x1203, "T-Mobile Rocket 2.0"},
    {0x19D2, 0xFFF1, "ZTE AC2726/ZTE AC2766"},
    {0x19D2, 0xFFFE, "ZTE modem"},
    {0x1AB7, 0x2000, "AC901"},
    {0x1AB7, 0x5731, "DTM5731"},
    {0x1B7D, 0x0001, "SEC-7089"},
    {0x1C15, 0x1001, "TW-3G Express"},
    {0x1C15, 0x1002, "TW-3G Express"},
    {0x1D09, 0xAEF4, "E751+"},
    {0x1DBC, 0x8005, "EDGE Modem 733"},
    {0x1DD6, 0x1002, "S3GM-660"},
    {0x1E0E, 0xCE17, "DWM-162"},
    {0x1E0E, 0xCEFE, "EVDO EM600"},
    {0x1E0E, 0xDE05, "HT-DM300"},
    {0x1EDF, 0x6003, "Withtelcom WMU-100A/Airplus MCD-800 "},
    {0x1EDF, 0x6004, "MCD-650"},
    {0x201E, 0x1010, "WM-200"},
    {0x2077, 0x7000, "DWM-168"},
    {0x2077, 0x7010, "DWM-163"},
    {0x211F, 0x6801, "CT-650"},
    {0x230D, 0x0001, "LW272/273"},
    {0x230D, 0x0003, "LW272/273"},
    {0x230D, 0x000C, "LW272/273"},
    {0x230D, 0x0101, "LW272/273"},
    {0x230D, 0x0103, "LW272/273"},
    {0x19D2, 0x0257, "ZTE MF821"},
    {0x230D, 0x000D, "IT-ST3G"},
};

template <size_t N>
const char *find_row(const ModelRow (&rows)[N], uint32_t vendor, uint32_t product)
{
    for (const ModelRow &r : rows)
        if (r.vendor == vendor && r.product == product)
            return r.name;
    return nullptr;
}

bool starts_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Progress lines go to standard output and the system log.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    std::vprintf(format, ap);
    std::fflush(stdout);
    vsyslog(LOG_DEBUG, format, ap2);
    va_end(ap2);
    va_end(ap);
}

void write_model_name(int i, const char *name)
{
    key_write_str(kKeyModelName + i, name);
}

// The modem gave no usable answer: a name found earlier stands, else "N/A"
// (which is no name found, also when an earlier try wrote it).
int no_model_answer(int i)
{
    char stored[kNameSize];
    if (key_read_str(kKeyModelName + i, stored, sizeof stored) && stored[0] != '\0' &&
        std::strcmp(stored, "N/A") != 0)
        return 0;
    write_model_name(i, "N/A");
    key_write_int(kKeyErrorCode + i, kErrorModelUnknown);
    return -1;
}

// An "AT+CGMM" or "AT+GMM" answer that came.
int model_from_gmm(int i, const char *answer)
{
    char name[kModelNameMax];
    switch (parse_gmm(answer, name, sizeof name)) {
    case GmmResult::kNoResponse:
        say("no response of get_card_model_name\n");
        return -1;
    case GmmResult::kTooLong:
        return -1;
    case GmmResult::kName:
        break;
    }
    if (is_bad_card_model_name(name))
        return -1;
    write_model_name(i, name);
    return 0;
}

int ask_modem(int i, int profile, const char *at_path, uint32_t vendor, uint32_t product,
              long seconds, long microseconds)
{
    char answer[kAnswerSize];
    char name[kNameSize];
    if (mw_at(at_path, "ATEI\r", answer, sizeof answer, seconds, microseconds) > 0 &&
        parse_atei_model(answer, name, sizeof name)) {
        correct_model_name(profile, vendor, product, name, sizeof name);
        write_model_name(i, name);
        return 0;
    }
    if (vendor != 0x0FCE) {
        if (mw_at(at_path, "AT+CGMM\r", answer, sizeof answer, seconds, microseconds) <= 0)
            return no_model_answer(i);
        if (std::strstr(answer, "ERROR") == nullptr)
            return model_from_gmm(i, answer);
    }
    if (mw_at(at_path, "AT+GMM\r", answer, sizeof answer, seconds, microseconds) <= 0 ||
        std::strstr(answer, "ERROR") != nullptr)
        return no_model_answer(i);
    return model_from_gmm(i, answer);
}

// Runs argv with a time limit without waiting for it: a short-lived child
// starts a grandchild that runs it, so nothing is left to reap.
void run_in_background(const char *const argv[])
{
    pid_t child = fork();
    if (child < 0) {
        syslog(LOG_ERR, "can not start %s", argv[0]);
        return;
    }
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0)
            _exit(mw_run(argv, kUnloadLimitS) == 0 ? 0 : 1);
        _exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

enum class Stage { kModel, kSignal, kName };

// Card 19D2:1300 after a failed try: restart the radio, or have the module
// reloaded by the outside commands.
void restart_radio(Stage stage, const char *at_path)
{
    const int how = key_read_int(kKeyRadioRestart, 255);
    if (how == 255) {
        char answer[kAnswerSize];
        (void)mw_at(at_path, "AT+CFUN=0\r", answer, sizeof answer, 1, 0);
        mw_sleep_s(2);
        (void)mw_at(at_path, "AT+CFUN=1\r", answer, sizeof answer, 1, 0);
        mw_sleep_s(2);
        return;
    }
    static const char *const kHotplug[] = {"hotplug", "unload", nullptr};
    static const char *const kUsblist[] = {"usblist", "unload", nullptr};
    run_in_background(stage == Stage::kName ? kUsblist : kHotplug);
}

struct RoundCtx {
    int i;
    uint32_t vendor;
    uint32_t product;
    const char *at_path;
};

bool try_stage(const RoundCtx &c, Stage stage, int *signal)
{
    char name[kNameSize];
    switch (stage) {
    case Stage::kModel:
        return get_card_model_name(c.i, c.at_path, c.vendor, c.product, 1, 0) == 0;
    case Stage::kSignal:
        *signal = get_signal_strength(c.i, c.vendor, c.product, c.at_path, 1, 0);
        return *signal > 0;
    case Stage::kName:
        return get_3g_network_name(c.i, c.vendor, c.product, c.at_path, name, sizeof name) == 0;
    }
    return false;
}

void cfun_modem2()
{
    char answer[kAnswerSize];
    (void)mw_at("/dev/modem2", "AT+CFUN=1\r", answer, sizeof answer, 1, 0);
}

// Profile 18: each item is asked again until it comes, within a bound.
int profile18_round(const RoundCtx &c)
{
    static const char *const kRetry[] = {"RETRY get card info!!\n",
                                         "RETRY get signal_strength!!\n",
                                         "RETRY get network name!!\n"};
    static const int kScore[] = {kScoreModel, kScoreSignal, kScoreName};
    static const Stage kStages[] = {Stage::kModel, Stage::kSignal, Stage::kName};
    int total = 0;
    int signal = 0;
    for (int s = 0; s < 3; ++s) {
        for (int attempt = 0; attempt < kProfile18Tries; ++attempt) {
            if (try_stage(c, kStages[s], &signal)) {
                total += kScore[s];
                break;
            }
            say("%s", kRetry[s]);
            if (s > 0 && c.vendor == 0x0BDB)
                cfun_modem2();
            mw_sleep_s(1);
        }
    }
    return total;
}

int staged_round(const RoundCtx &c)
{
    const int tries = card_in(c.vendor, c.product, {{0x106C, 0x3718}, {0x1410, 0xB001}}) ? 2 : 5;
    const bool restarts = c.vendor == 0x19D2 && c.product == 0x1300;
    static const int kScore[] = {kScoreModel, kScoreSignal, kScoreName};
    static const Stage kStages[] = {Stage::kModel, Stage::kSignal, Stage::kName};
    int total = 0;
    int signal = 0;
    for (int s = 0; s < 3; ++s) {
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (try_stage(c, kStages[s], &signal)) {
                total += kScore[s];
                break;
            }
            if (restarts)
                restart_radio(kStages[s], c.at_path);
            if (attempt + 1 < tries)
                mw_sleep_s(1);
        }
    }
    return total;
}

// Card 1199:6856 needs time after power-up before it reports a signal.
void wait_for_aircard(const RoundCtx &c)
{
    int signal = get_signal_strength(c.i, c.vendor, c.product, c.at_path, 1, 0);
    if (signal <= 0) {
        say("wait for init........\n");
        mw_sleep_s(35);
        for (int k = 0; k < 5; ++k) {
            signal = get_signal_strength(c.i, c.vendor, c.product, c.at_path, 1, 0);
            if (signal > 0)
                break;
            mw_sleep_s(5);
        }
    }
    char name[kNameSize];
    (void)get_3g_network_name(c.i, c.vendor, c.product, c.at_path, name, sizeof name);
    say("READY NOW!! signal=%d\n", signal);
}

const char *score_report(int total)
{
    switch (total) {
    case 1: return "can not get signal_strength and network_name!!\n";
    case 3: return "can not get model_name and network_name!!\n";
    case 4: return "can not get network_name!!\n";
    case 5: return "can not get model_name and signal_strength!!\n";
    case 6: return "can not get signal_strength!!\n";
    case 8: return "can not get model_name!!\n";
    case 9: return "get all modem info!!\n";
    default: return nullptr;
    }
}

} // namespace

ModelChoice choose_model_name(int profile, uint32_t vendor, uint32_t product,
                              bool presents_usb_modem)
{
    const char *name = nullptr;
    switch (profile) {
    case 2:
        if ((name = find_row(kProfile2, vendor, product)) != nullptr)
            return {ModelSource::kTable, name};
        break;
    case 23:
        if ((name = find_row(kProfile23, vendor, product)) != nullptr)
            return {ModelSource::kTable, name};
        if (vendor == 0x12D1 && product == 0x1003)
            return {ModelSource::kAskModem, nullptr};
        return {ModelSource::kKeep, nullptr};
    case 10:
        if ((name = find_row(kProfile10, vendor, product)) != nullptr)
            return {ModelSource::kTable, name};
        break;
    case 24:
        if ((name = find_row(kProfile24, vendor, product)) != nullptr)
            return {ModelSource::kTable, name};
        break;
    default:
        break;
    }
    if (vendor == 0x1199) {
        if ((name = find_row(kSierra, vendor, product)) != nullptr)
            return {ModelSource::kTable, name};
        return {ModelSource::kAskModem, nullptr};
    }
    if (vendor == 0x1A8D && (product == 0x1002 || product == 0x1003)) {
        if (profile == 2)
            return {ModelSource::kAskModem, nullptr};
        return {ModelSource::kTable, "BandLuxe"};
    }
    if (vendor == 0x1C9E && product == 0x9000 && presents_usb_modem)
        return {ModelSource::kTable, "HSPA Modem"};
    if ((name = find_row(kCards, vendor, product)) != nullptr)
        return {ModelSource::kTable, name};
    return {ModelSource::kAskModem, nullptr};
}

void correct_model_name(int profile, uint32_t vendor, uint32_t product, char *name, size_t size)
{
    auto set = [&](const char *fixed) { copy_field(name, size, fixed); };
    if (profile == 20) {
        if (vendor == 0x19D2 && product == 0x0039) {
            if (starts_with(name, "MF102D"))
                set("DWM-152");
            else if (starts_with(name, "MF112"))
                set("DWM-156");
            else
                set("D-Link modem");
        }
        return;
    }
    if (profile == 23) {
        if (vendor == 0x12D1 && product == 0x1003) {
            if (std::strstr(name, "E1550") != nullptr)
                set("Huawei E1550");
            else if (std::strstr(name, "E220") != nullptr)
                set("Huawei E220");
            else
                set("Huawei modem");
        }
        return;
    }
    if (vendor == 0x16D8 && product == 0x6803) {
        if (starts_with(name, "CNU680"))
            set("CNU-680");
        else if (starts_with(name, "CDU680"))
            set("CDU-680");
    } else if (vendor == 0x16D8 && product == 0x7006) {
        if (starts_with(name, "4, CGU-629"))
            set("CGU-629");
        else if (starts_with(name, "6, CGU-629C"))
            set("CGU-629C");
    } else if (vendor == 0x1A8D && product == 0x1002) {
        if (starts_with(name, "C-120"))
            set("C-120");
        else if (starts_with(name, "209"))
            set("C-100");
        else
            set("BandLuxe");
    } else if (vendor == 0x1C9E && product == 0x9603) {
        set(starts_with(name, "W14") ? "W14" : "HSPA USB MODEM");
    } else if (vendor == 0x106C && product == 0x3718) {
        set(starts_with(name, "UML290VW") ? "UML290VW" : "4G MODEM");
    } else if (vendor == 0x19D2 && product == 0x0412) {
        if (std::strstr(name, "TW-3G/4G/LTE") != nullptr)
            set("TW-3G/4G/LTE");
    }
}

int get_card_model_name(int i, const char *at_path, uint32_t vendor, uint32_t product,
                        long seconds, long microseconds)
{
    if (!slot_ok(i))
        return -1;
    const int profile = key_read_int(kKeyProfile + i, 0);
    const bool usb_modem_card =
        vendor == 0x1C9E && product == 0x9000 && check_3g_card(vendor, product, "USB Modem") != 0;
    const ModelChoice choice = choose_model_name(profile, vendor, product, usb_modem_card);
    switch (choice.source) {
    case ModelSource::kTable:
        write_model_name(i, choice.name);
        return 0;
    case ModelSource::kKeep: {
        char stored[kNameSize];
        return key_read_str(kKeyModelName + i, stored, sizeof stored) && stored[0] != '\0' ? 0
                                                                                            : -1;
    }
    case ModelSource::kAskModem:
        break;
    }
    return ask_modem(i, profile, at_path, vendor, product, seconds, microseconds);
}

int get_modem_info(int u, int i)
{
    if (!port_ok(u) || !slot_ok(i))
        return 0;
    const UsbModem &m = usb_modem[u];
    const RoundCtx c{i, m.vendor, m.product, m.at_device};
    if (c.vendor == 0x0BDB ||
        card_in(c.vendor, c.product, {{0x2001, 0x7D00}, {0x2001, 0x7D04}, {0x2020, 0x4002}})) {
        char answer[kAnswerSize];
        (void)mw_at(c.at_path, "AT+CFUN=1\r", answer, sizeof answer, 1, 0);
        mw_sleep_s(2);
    }
    if (c.vendor == 0x1199 && c.product == 0x6856)
        wait_for_aircard(c);
    const int total = key_read_int(kKeyProfile + i, 0) == 18 ? profile18_round(c) : staged_round(c);
    if (const char *line = score_report(total))
        say("%s", line);
    return total;
}
