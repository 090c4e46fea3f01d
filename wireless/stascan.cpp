// stascan: copies the associated stations of one or both radios, joined with
// the DHCP leases, into the station tables.
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cfgdb.h"
#include "fixed_str.h"
#include "pid_file.h"
#include "router_root.h"
#include "wireless.h"
#include "wl_common.h"

namespace {

constexpr unsigned int kKeySsid[2] = {0x190400, 0x440400};
constexpr unsigned int kKeyIfname[2] = {kKeyIfnameFirst, kKeyIfnameSecond};
constexpr size_t kCopyChunk = 4096;

struct StascanOptions {
    bool filter;      // -b given
    uint32_t bss;     // -b index
    bool use_ssid;    // -s
    bool radio[2];    // radios to scan
};

// Asks the DHCP server to write its lease file.
void signal_dhcp_server()
{
    char path[4096];
    if (router_path(path, sizeof path, "/var/run/udhcpd.pid") != 0)
        return;
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return;
    long pid = 0;
    if (std::fscanf(f, "%ld", &pid) != 1)
        pid = 0;
    std::fclose(f);
    // Only a real process id: 0, -1 or a negative id would signal a group
    // or every process.
    if (pid > 0 && pid <= INT32_MAX)
        kill(static_cast<pid_t>(pid), SIGUSR1);
}

// Copies the driver's file in 4096-byte chunks into dst. /tmp is open to
// everyone, so the copy is a new private file (O_EXCL under a random name),
// renamed to dst when complete: nothing planted under dst (a FIFO, a link) is
// ever opened. Returns the copy's descriptor at offset 0, -1 when the source
// cannot be read, -2 when the copy cannot be made (a failed or short write).
int copy_file(const char *src, const char *dst)
{
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    char tmp[4096];
    int n = std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", dst);
    int out = n > 0 && static_cast<size_t>(n) < sizeof tmp ? mkostemp(tmp, O_CLOEXEC) : -1;
    if (out < 0) {
        close(in);
        return -2;
    }
    char buf[kCopyChunk];
    int rc = 0;
    for (;;) {
        ssize_t got = read(in, buf, sizeof buf);
        if (got == 0)
            break;
        if (got < 0) {
            rc = -1;
            break;
        }
        if (write(out, buf, static_cast<size_t>(got)) != got) {
            rc = -2;
            break;
        }
    }
    close(in);
    if (rc == 0 && (rename(tmp, dst) != 0 || lseek(out, 0, SEEK_SET) != 0))
        rc = -2;
    if (rc != 0) {
        unlink(tmp);
        close(out);
        return rc;
    }
    return out;
}

// Deletes dst when it still names the copy open as fd.
void remove_copy(const char *dst, int fd)
{
    struct stat named;
    struct stat held;
    if (lstat(dst, &named) == 0 && fstat(fd, &held) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
        unlink(dst);
}

struct RadioScan {
    int handle;
    int radio;
    const StascanOptions *opt;
    const std::vector<unsigned char> *leases;
    char ssid[kSsidField];
    int count;
};

void on_station(void *ctx, StaRecord *rec)
{
    auto *scan = static_cast<RadioScan *>(ctx);
    if (scan->opt->filter && rec->num[3] != scan->opt->bss)
        return;
    if (scan->count >= kStaMaxStations)
        return; // the table is full
    std::fputs("Match Bss\n", stdout);
    apply_lease(*scan->leases, rec);
    set_station_mode(rec, scan->radio);
    if (scan->opt->use_ssid)
        copy_field(rec->ssid, sizeof rec->ssid, scan->ssid);
    else
        format_vap_name(rec, rec->ssid, sizeof rec->ssid);
    write_station(scan->handle, scan->radio, scan->count, rec, StaText::kWithNul);
    ++scan->count;
}

void scan_radio(int handle, int radio, const StascanOptions *opt)
{
    char name[kIfnameField];
    if (read_ifname(handle, kKeyIfname[radio], name) < 0)
        name[0] = '\0';
    const int wlan = std::strcmp(name, "ra0") == 0 ? 0 : 1;
    char src[4096];
    char tmp[4096];
    if (radio_proc_path(src, sizeof src, wlan, "stainfo") != 0 || router_path(tmp, sizeof tmp, "/tmp/statmp") != 0)
        return;
    const int copy = copy_file(src, tmp);
    if (copy < 0) {
        // A missing file leaves the table as it is; so does a failed copy.
        if (copy == -2)
            syslog(LOG_ERR, "Write File Error");
        return;
    }
    RadioScan scan{handle, radio, opt, nullptr, {}, 0};
    if (read_cfgdb(handle, kKeySsid[radio], scan.ssid, sizeof scan.ssid, CDB_R_ZSTR | CDB_R_TRUNCZ) < 0)
        scan.ssid[0] = '\0';
    const std::vector<unsigned char> leases = read_lease_file();
    scan.leases = &leases;
    FILE *f = fdopen(copy, "r");
    if (f == nullptr) {
        remove_copy(tmp, copy);
        close(copy);
        return;
    }
    sta_file_walk(f, StaHeader::kTwoLines, on_station, &scan);
    (void)write_u32(handle, station_count_key(radio), static_cast<uint32_t>(scan.count));
    // A full table has no station after its last one: key 256 of a field is
    // the next field's station 0.
    if (scan.count < kStaMaxStations)
        remove_station(handle, radio, scan.count);
    remove_copy(tmp, fileno(f));
    std::fclose(f);
}

// Returns 0, or -1 after printing the usage.
int parse_options(int argc, char **argv, StascanOptions *opt)
{
    *opt = StascanOptions{};
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "b:s")) != -1) {
        if (c == 'b' && parse_u32_word(optarg, std::strlen(optarg), &opt->bss) == 0) {
            opt->filter = true;
        } else if (c == 's') {
            opt->use_ssid = true;
        } else {
            std::fputs("Usage: stascan [-b index] [-s] [24G|5G]\n", stderr);
            return -1;
        }
    }
    opt->radio[kRadioFirst] = opt->radio[kRadioSecond] = true;
    if (optind < argc) {
        if (strcasecmp(argv[optind], "24G") == 0) {
            opt->radio[kRadioSecond] = false;
        } else if (strcasecmp(argv[optind], "5G") == 0) {
            opt->radio[kRadioFirst] = false;
        } else {
            std::fputs("Scan Interface All\n", stderr);
        }
    }
    return 0;
}

} // namespace

int stascan_main(int argc, char **argv)
{
    StascanOptions opt;
    if (parse_options(argc, argv, &opt) != 0)
        return -1;
    openlog("StaInfo", LOG_PID, LOG_USER);
    int handle = open_cfgdb(nullptr, 0);
    if (handle < 0) {
        syslog(LOG_ERR, "Open CfgDB Fail");
        closelog();
        return -1;
    }
    int status = 0;
    struct pid_file pid_file;
    pid_state state = take_pid_file(&pid_file, "/var/run/stascan.pid");
    if (state == PID_BUSY || state == PID_STALE) {
        syslog(LOG_ERR, "Previous StaInfo is Running");
        status = -1;
    } else if (state == PID_FAILED) {
        status = -1;
    } else {
        signal_dhcp_server();
        for (int radio : {kRadioFirst, kRadioSecond})
            if (opt.radio[radio])
                scan_radio(handle, radio, &opt);
    }
    close_cfgdb(handle);
    release_pid_file(&pid_file);
    std::fflush(stdout);
    closelog();
    return status;
}
