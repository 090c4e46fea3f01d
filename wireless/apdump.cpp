// apdump: copies the access-point statistics and the access-point list of
// the second radio into the database, or resets the driver's counters.
#include <cstdio>
#include <cstring>

#include "cfgdb.h"
#include "wireless.h"
#include "wl_common.h"

namespace {

constexpr unsigned int kKeyApMac = 0x80448000;
constexpr unsigned int kKeyApG1 = 0x80448010; // g1..g7 at + 16 * k, k = 0..6
constexpr unsigned int kKeyApG8 = 0x80448080;
constexpr unsigned int kKeyApStatistics = 0x80448100;
constexpr size_t kApStatisticsMax = 1024;
// Entry i sits at base + i and the bases are 16 apart: entry 16 would land
// on entry 0's g1.
constexpr int kApEntries = 16;

struct ApScan {
    int handle;
    bool filter;
    uint32_t bss;
    int count;
};

void write_ap_entry(int handle, int i, const ApEntry *e)
{
    const auto idx = static_cast<unsigned int>(i);
    (void)write_cfgdb(handle, kKeyApMac + idx, e->mac, sizeof e->mac, 0);
    for (unsigned int k = 0; k < 7; ++k)
        (void)write_u32(handle, kKeyApG1 + 16 * k + idx, e->g[k + 1]);
    (void)write_u32(handle, kKeyApG8 + idx, e->g[8]);
}

void on_entry(void *ctx, const ApEntry *e)
{
    auto *scan = static_cast<ApScan *>(ctx);
    if (scan->filter && e->g[1] != scan->bss)
        return;
    if (scan->count < kApEntries)
        write_ap_entry(scan->handle, scan->count, e);
    ++scan->count;
}

// The whole text of apstatistics, at most 1024 bytes, without a NUL.
void copy_statistics(int handle, int wlan)
{
    char path[4096];
    if (radio_proc_path(path, sizeof path, wlan, "apstatistics") != 0)
        return;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return;
    char text[kApStatisticsMax];
    size_t n = std::fread(text, 1, sizeof text, f);
    std::fclose(f);
    (void)write_cfgdb(handle, kKeyApStatistics, text, static_cast<int>(n), 0);
}

} // namespace

int apdump_main(int argc, char **argv)
{
    ApScan scan{};
    const bool reset = argc > 1 && std::strcmp(argv[1], "-C") == 0;
    if (argc > 1 && !reset) {
        if (parse_bss_arg(argv[1], "Usage: apdump [-C | bss index]\n", &scan.bss) != 0)
            return -1;
        scan.filter = true;
    }
    char name[kIfnameField];
    int handle = open_second_radio(name);
    if (handle < 0)
        return -1;
    scan.handle = handle;
    if (reset) {
        int status = 0;
        if (!is_plain_ifname(name)) {
            report_bad_ifname(kKeyIfnameSecond, name);
            status = -1;
        } else {
            (void)run_iwpriv_set(name, "ResetCounter=0");
        }
        close_cfgdb(handle);
        return status;
    }
    const int wlan = std::strcmp(name, "rai0") == 0 ? 1 : 0;
    copy_statistics(handle, wlan);
    char path[4096];
    FILE *f = nullptr;
    if (radio_proc_path(path, sizeof path, wlan, "apinfo") == 0)
        f = std::fopen(path, "r");
    if (f == nullptr) {
        std::printf("%s open failure\n", path);
        close_cfgdb(handle);
        return 0;
    }
    ap_file_walk(f, on_entry, &scan);
    std::fclose(f);
    // The all-zero entry ends the table, when there is room for it.
    if (scan.count < kApEntries) {
        const ApEntry zero{};
        write_ap_entry(handle, scan.count, &zero);
    }
    close_cfgdb(handle);
    return 0;
}
