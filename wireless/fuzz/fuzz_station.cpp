// Station files (both header forms) and lease records from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "wl_parse.h"

namespace {

struct Seen {
    const uint8_t *data;
    size_t size;
};

void on_station(void *ctx, StaRecord *rec)
{
    auto *seen = static_cast<Seen *>(ctx);
    (void)lease_lookup(seen->data, seen->size, rec->mac, &rec->ip, rec->host, sizeof rec->host);
    set_station_mode(rec, rec->num[2] & 1);
    format_vap_name(rec, rec->ssid, sizeof rec->ssid);
    // Every text field stays terminated within its width.
    if (strnlen(rec->f10, sizeof rec->f10) == sizeof rec->f10 || strnlen(rec->f11, sizeof rec->f11) == sizeof rec->f11 ||
        strnlen(rec->host, sizeof rec->host) == sizeof rec->host || strnlen(rec->ssid, sizeof rec->ssid) == sizeof rec->ssid)
        __builtin_trap();
}

void walk(const uint8_t *data, size_t size, StaHeader header)
{
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
        return;
    Seen seen{data, size};
    sta_file_walk(f, header, on_station, &seen);
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    walk(data, size, StaHeader::kTwoLines);
    walk(data, size, StaHeader::kWords);
    return 0;
}
