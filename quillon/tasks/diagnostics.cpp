// The diagnostics state files.
#include "diagnostics.h"

#include <cstdio>
#include <string>

#include "fixed_str.h"
#include "logger.h"
#include "router_root.h"

namespace {

// Built-in default targets of the HTTP download and upload tests.
constexpr const char kDefaultDownloadUrl[] = "http://192.168.1.100/download.bin";
constexpr const char kDefaultUploadUrl[] = "http://192.168.1.100/upload";

// Collects the lines of one file.
class Lines {
public:
    Lines &text(const char *s)
    {
        out_ += s;
        out_ += '\n';
        return *this;
    }
    Lines &num(long long v)
    {
        out_ += std::to_string(v);
        out_ += '\n';
        return *this;
    }
    // Replaces the file under the router root with the lines. 0 or -1.
    int write_to(const char *abs_path) const
    {
        char path[512];
        FILE *f = nullptr;
        if (router_path(path, sizeof path, abs_path) == 0)
            f = fopen(path, "we");
        if (f == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "Can't open file %s\n", abs_path);
            return -1;
        }
        const bool written = fwrite(out_.data(), 1, out_.size(), f) == out_.size();
        return fclose(f) == 0 && written ? 0 : -1;
    }

private:
    std::string out_;
};

void zero_time(char (&field)[32]) { copy_field(field, sizeof field, DIAG_ZERO_TIME); }

} // namespace

int set_dldiag_info(const DlDiagInfo *d)
{
    return Lines()
        .text(d->state).text(d->interface).text(d->url).num(d->dscp).num(d->ethernet_priority)
        .text(d->rom_time).text(d->bom_time).text(d->eom_time).num(d->test_bytes_received)
        .num(d->total_bytes_received).text(d->tcp_open_request_time).text(d->tcp_open_response_time)
        .write_to("/etc/Quillon/diagnostics/http_dldiag.info");
}

int set_uldiag_info(const UlDiagInfo *u)
{
    return Lines()
        .text(u->state).text(u->interface).text(u->url).num(u->dscp).num(u->ethernet_priority)
        .num(u->test_file_length).text(u->rom_time).text(u->bom_time).text(u->eom_time)
        .num(u->total_bytes_sent).text(u->tcp_open_request_time).text(u->tcp_open_response_time)
        .write_to("/etc/Quillon/diagnostics/http_uldiag.info");
}

int set_udpdiag_info(const UdpDiagInfo *u)
{
    return Lines()
        .num(u->enable).text(u->interface).num(u->udp_port).text(u->source_ip).num(u->echo_plus_enabled)
        .num(u->echo_plus_supported).num(u->packets_received).num(u->packets_responded).num(u->bytes_received)
        .num(u->bytes_responded).text(u->time_first_packet).text(u->time_last_packet)
        .write_to("/etc/Quillon/diagnostics/udpechodiag.info");
}

int init_dldiag_info(void)
{
    DlDiagInfo d{};
    copy_field(d.state, sizeof d.state, "None");
    copy_field(d.url, sizeof d.url, kDefaultDownloadUrl);
    zero_time(d.rom_time);
    zero_time(d.bom_time);
    zero_time(d.eom_time);
    zero_time(d.tcp_open_request_time);
    zero_time(d.tcp_open_response_time);
    if (set_dldiag_info(&d) != 0) {
        printf("Set download diagnostics info error\n");
        return -1;
    }
    return 0;
}

int init_uldiag_info(void)
{
    UlDiagInfo u{};
    copy_field(u.state, sizeof u.state, "None");
    copy_field(u.url, sizeof u.url, kDefaultUploadUrl);
    u.test_file_length = 4096;
    zero_time(u.rom_time);
    zero_time(u.bom_time);
    zero_time(u.eom_time);
    zero_time(u.tcp_open_request_time);
    zero_time(u.tcp_open_response_time);
    if (set_uldiag_info(&u) != 0) {
        printf("Set upload diagnostics info error\n");
        return -1;
    }
    return 0;
}

int init_udpdiag_info(void)
{
    UdpDiagInfo u{};
    u.udp_port = 1500;
    u.echo_plus_supported = 1;
    zero_time(u.time_first_packet);
    zero_time(u.time_last_packet);
    if (set_udpdiag_info(&u) != 0) {
        printf("Set UDP echo diagnostics info error\n");
        return -1;
    }
    return 0;
}
