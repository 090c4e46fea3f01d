/*
 * Stores wireless station records in the configuration database and wraps the system calls the
 * utilities share. Each kStaKeys row gives a field's base key on both radios, its place in
 * StaRecord and how it is written. write_station and remove_station walk those rows and add the
 * station index to every base key, so one call covers a whole record. The count key sits outside
 * the table, and open_second_radio supplies the handle the writers take.
 */
#include "wl_common.h"

#include <syslog.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgdb.h"
#include "router_root.h"

namespace {

// Station table fields: the field's code and its base key on each radio.
// Codes 1..18 are the driver's fields f1..f18 (f5 has no table).
enum StaField : int {
    kFieldMac = 1,
    kFieldF10 = 10,
    kFieldF11 = 11,
    kFieldIp = 19,
    kFieldHost = 20,
    kFieldMode = 21,
    kFieldSsid = 22,
};

// How a field is stored: a 32-bit number, raw bytes, or a text (with its
// NUL, or in a fixed width).
enum class StaKind { kU32, kBytes, kText };

// base is the key of station 0, indexed by radio; offset and size locate the member in StaRecord;
// fixed matters only for texts written in fixed width.
struct StaKey {
    unsigned int base[2];
    StaKind kind;
    size_t offset; // in StaRecord
    size_t size;   // of the record's field
    size_t fixed;  // fixed width of a text
};

// Field fn lives in num[n], four bytes per entry, so n = 2 gives offsetof(num) + 8.
#define STA_NUM(n, first, second) \
    {{first, second}, StaKind::kU32, offsetof(StaRecord, num) + 4 * (n), 4, 0}
#define STA_FIELD(member, kind, first, second, fixed) \
    {{first, second}, kind, offsetof(StaRecord, member), sizeof(StaRecord::member), fixed}

// The station tables: field, base key on the first and the second radio.
// f5 has no table.
constexpr StaKey kStaKeys[] = {
    STA_FIELD(mac, StaKind::kBytes, 0x80196000, 0x80446000, 0),
    STA_NUM(2, 0x80196100, 0x80446100),
    STA_NUM(3, 0x80196200, 0x80446200),
    STA_NUM(4, 0x80197200, 0x80447200),
    STA_NUM(6, 0x80196500, 0x80446500),
    STA_NUM(7, 0x80196600, 0x80446600),
    STA_NUM(8, 0x80196700, 0x80446700),
    STA_NUM(9, 0x80196800, 0x80446800),
    STA_FIELD(f10, StaKind::kText, 0x80196900, 0x80446900, 32),
    STA_FIELD(f11, StaKind::kText, 0x80196a00, 0x80446a00, 32),
    STA_NUM(12, 0x80196b00, 0x80446b00),
    STA_NUM(13, 0x80196c00, 0x80446c00),
    STA_NUM(14, 0x80196d00, 0x80446d00),
    STA_NUM(15, 0x80196e00, 0x80446e00),
    STA_NUM(16, 0x80196f00, 0x80446f00),
    STA_NUM(17, 0x80197000, 0x80447000),
    STA_NUM(18, 0x80197100, 0x80447100),
    STA_FIELD(ip, StaKind::kBytes, 0x80197400, 0x80447400, 0),
    STA_FIELD(host, StaKind::kText, 0x80197500, 0x80447500, 32),
    STA_FIELD(mode, StaKind::kText, 0x80197600, 0x80447600, 3),
    STA_FIELD(ssid, StaKind::kText, 0x80197700, 0x80447700, 5), // the VAP name
};

#undef STA_NUM
#undef STA_FIELD

// Kept outside kStaKeys, so remove_station, which walks only that table, never deletes it.
constexpr unsigned int kStaCountKey[2] = {0x80197300, 0x80447300};
// Writes a text field: with its NUL, or as width fixed bytes.
void write_text(int handle, unsigned int key, const char *field, size_t field_size, StaText text,
                size_t width)
{
    // The NUL is written too, so host "pc" takes 3 bytes.
    if (text == StaText::kWithNul) {
        size_t n = strnlen(field, field_size - 1);
        (void)write_cfgdb(handle, key, field, static_cast<int>(n + 1), 0);
        return;
    }
    // Fixed width: exactly width bytes, the text zero padded; a text of
    // width characters fills the field without a NUL ("VAP10" in 5).
    char buf[kSsidField] = {};
    // The copy stops at the NUL, at width and at the member's size. The zeroed buffer supplies the
    // padding and must hold the widest width (32, within kSsidField): "VAP1" in width 5 writes
    // "VAP1" and one zero.
    std::memcpy(buf, field, strnlen(field, width < field_size ? width : field_size));
    (void)write_cfgdb(handle, key, buf, static_cast<int>(width), 0);
}

// Shows a refused value safely: printable characters only, bounded.
void printable(const char *in, char *out, size_t size)
{
    size_t n = strnlen(in, kIfnameField);
    size_t j = 0;
    // Non-printable bytes become '?', and the test j + 1 < size keeps room for the terminating
    // NUL.
    for (size_t i = 0; i < n && j + 1 < size; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        out[j++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    out[j] = '\0';
}

} // namespace

int read_ifname(int handle, unsigned int key, char *out)
{
    return read_cfgdb(handle, key, out, static_cast<int>(kIfnameField), CDB_R_ZSTR | CDB_R_TRUNCZ);
}

int radio_proc_path(char *out, size_t size, int wlan, const char *file)
{
    char abs[64];
    // A path that snprintf had to cut is refused, with out emptied, rather than handed on.
    int n = std::snprintf(abs, sizeof abs, "/proc/wlan%d/%s", wlan, file);
    if (n < 0 || static_cast<size_t>(n) >= sizeof abs) {
        out[0] = '\0';
        return -1;
    }
    return router_path(out, size, abs);
}

void report_bad_ifname(unsigned int key, const char *name)
{
    char shown[kIfnameField];
    printable(name, shown, sizeof shown);
    std::fprintf(stderr,
                 "Refused interface name \"%s\" of key 0x%08x: a name is 1 to 15 letters, digits, '.', '-' "
                 "or '_'\n",
                 shown, key);
    syslog(LOG_ERR, "Refused interface name \"%s\" of key 0x%08x", shown, key);
}

int run_iwpriv_set(const char *ifname, const char *setting)
{
    // A name failing is_plain_ifname returns -1 here without a message, as does a command line
    // longer than 127 characters.
    if (!is_plain_ifname(ifname))
        return -1;
    char cmd[128];
    int n = std::snprintf(cmd, sizeof cmd, "iwpriv %s set %s", ifname, setting);
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd)
        return -1;
    // Flushing every output stream first keeps this program's buffered text ahead of the command's
    // output.
    std::fflush(nullptr);
    return std::system(cmd);
}

void write_station(int handle, int radio, int index, const StaRecord *rec, StaText text)
{
    const auto *base = reinterpret_cast<const unsigned char *>(rec);
    for (const StaKey &k : kStaKeys) {
        // Station 3 of radio 1 writes its MAC to 0x80446003; radio must be 0 or 1 and index below
        // kStaMaxStations.
        const unsigned int key = k.base[radio] + static_cast<unsigned int>(index);
        const unsigned char *field = base + k.offset;
        // Numbers and byte fields are written raw as k.size bytes: 4 per number, 6 for the MAC, 4
        // for the IP.
        if (k.kind == StaKind::kText)
            write_text(handle, key, reinterpret_cast<const char *>(field), k.size, text, k.fixed);
        else
            (void)write_cfgdb(handle, key, field, static_cast<int>(k.size), 0);
    }
}

void remove_station(int handle, int radio, int index)
{
    for (const StaKey &k : kStaKeys)
        (void)write_cfgdb(handle, k.base[radio] + static_cast<unsigned int>(index), nullptr, 0, CDB_W_RMID);
}

unsigned int station_count_key(int radio)
{
    return kStaCountKey[radio];
}

std::vector<unsigned char> read_lease_file()
{
    std::vector<unsigned char> data;
    char path[4096];
    // A path that does not fit, or a file that cannot be opened, yields an empty vector, which
    // lease_lookup reads as holding no records.
    if (router_path(path, sizeof path, "/var/run/udhcpd.leases") != 0)
        return data;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return data;
    unsigned char chunk[4096];
    size_t n;
    // When fread returns 0, at end of file or on an error, the read ends and keeps what was
    // gathered.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    return data;
}

// Without a matching record, ip and host keep the values they had.
void apply_lease(const std::vector<unsigned char> &leases, StaRecord *rec)
{
    (void)lease_lookup(leases.data(), leases.size(), rec->mac, &rec->ip, rec->host, sizeof rec->host);
}

int parse_bss_arg(const char *arg, const char *usage, uint32_t *bss)
{
    if (parse_u32_word(arg, std::strlen(arg), bss) == 0)
        return 0;
    std::fputs(usage, stderr);
    return -1;
}

int open_second_radio(char *name)
{
    int handle = open_cfgdb(nullptr, 0);
    if (handle < 0) {
        std::fputs("Open CfgDB Fail\n", stderr);
        return -1;
    }
    // A missing key still returns the open handle with name empty, so callers must check name
    // before use.
    if (read_ifname(handle, kKeyIfnameSecond, name) < 0)
        name[0] = '\0';
    return handle;
}

int write_u32(int handle, unsigned int key, uint32_t value)
{
    return write_cfgdb(handle, key, &value, sizeof value, 0);
}
