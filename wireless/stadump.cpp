// stadump: copies the associated stations of the second radio into its
// station table, ended by an all-zero station.
#include <cstdio>
#include <cstring>

#include "cfgdb.h"
#include "wireless.h"
#include "wl_common.h"

namespace {

struct DumpScan {
    int handle;
    bool filter;
    uint32_t bss;
    const std::vector<unsigned char> *leases;
    int count;
};

// Writes station index in fixed widths; station 0 also carries its f5 into
// the table's single key.
void write_dump_station(int handle, int index, const StaRecord *rec)
{
    write_station(handle, kRadioSecond, index, rec, StaText::kFixed);
    if (index == 0)
        (void)write_u32(handle, station_count_key(kRadioSecond), rec->num[5]);
}

void on_station(void *ctx, StaRecord *rec)
{
    auto *scan = static_cast<DumpScan *>(ctx);
    apply_lease(*scan->leases, rec);
    set_station_mode(rec, kRadioSecond);
    format_vap_name(rec, rec->ssid, sizeof rec->ssid);
    if (scan->filter && rec->num[3] != scan->bss)
        return;
    if (scan->count >= kStaMaxStations)
        return; // the table is full
    write_dump_station(scan->handle, scan->count, rec);
    ++scan->count;
}

} // namespace

int stadump_main(int argc, char **argv)
{
    DumpScan scan{};
    if (argc > 1) {
        if (parse_bss_arg(argv[1], "Usage: stadump [bss index]\n", &scan.bss) != 0)
            return -1;
        scan.filter = true;
    }
    char name[kIfnameField];
    int handle = open_second_radio(name);
    if (handle < 0)
        return -1;
    scan.handle = handle;
    char path[4096];
    FILE *f = nullptr;
    if (radio_proc_path(path, sizeof path, std::strcmp(name, "ra0") == 0 ? 0 : 1, "stainfo") == 0)
        f = std::fopen(path, "r");
    if (f == nullptr) {
        std::printf("%s open failure\n", path);
        close_cfgdb(handle);
        return 0;
    }
    const StaRecord zero{};
    write_dump_station(handle, 0, &zero);
    const std::vector<unsigned char> leases = read_lease_file();
    scan.leases = &leases;
    sta_file_walk(f, StaHeader::kWords, on_station, &scan);
    std::fclose(f);
    // The all-zero station ends the table, when there is room for it.
    if (scan.count < kStaMaxStations)
        write_dump_station(handle, scan.count, &zero);
    close_cfgdb(handle);
    return 0;
}
