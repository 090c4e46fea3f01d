// pptplog: records the sessions of the PPTP server in the session table.
// pppd loads it once per call; pppd's options hand over the call's data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cfgdb.h"
#include "fixed_str.h"
#include "pppd_plugin.h"
#include "router_root.h"
#include "session_table.h"

#define PPTPLOG_EXPORT __attribute__((visibility("default")))

namespace {

constexpr size_t kOptionText = 4096; // string options: at most 4095 characters

// The call's data, written by pppd's option parser and read by the
// notifiers; pppd runs both on its one thread, so they need no lock.
char original_ip[kOptionText];
char peer_vip[kOptionText];
uint32_t peercid;
uint32_t mycid;

// pppd keeps a pointer to this table and fills in each option's source,
// on its one thread.
option_t pptplog_options[] = {
    {"original-ip", o_string, original_ip, "Original IP address of the PPTP connection", OPT_STATIC, nullptr,
     static_cast<int>(sizeof original_ip), 0, nullptr, 0, 0},
    {"peer-vip", o_string, peer_vip, "Peer Virtual IP of the PPTP connection", OPT_STATIC, nullptr,
     static_cast<int>(sizeof peer_vip), 0, nullptr, 0, 0},
    {"peercid", o_uint32, &peercid, "Peer Call-ID of the PPTP connection", 0, nullptr, 0, 0, nullptr, 0, 0},
    {"mycid", o_uint32, &mycid, "Local Call-ID of the PPTP connection", 0, nullptr, 0, 0, nullptr, 0, 0},
    {nullptr, o_special_noarg, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, 0, 0},
};

// pppd's name buffers, read within their sizes.
void copy_pppd_name(char *dst, size_t size, const char *src, size_t src_size)
{
    char bounded[PPPD_MAXNAMELEN];
    size_t n = strnlen(src, src_size < sizeof bounded ? src_size : sizeof bounded);
    if (n == sizeof bounded)
        --n;
    std::memcpy(bounded, src, n);
    bounded[n] = '\0';
    copy_field(dst, size, bounded);
}

void log_session(const char *event)
{
    if (!debug)
        return;
    char user[kUserField];
    char link[kIfnameField];
    copy_pppd_name(user, sizeof user, peer_authname, PPPD_MAXNAMELEN);
    copy_pppd_name(link, sizeof link, ifname, PPPD_MAXIFNAMELEN);
    notice("pptplog: %s on %s: original IP %s, user %s, virtual IP %s, peer call %u, local call %u", event, link,
           original_ip, user, peer_vip, peercid, mycid);
}

// Tells the WAN scripts not to change the WAN type while PPTP sessions
// change: the flag file is created, or its time updated.
void touch_flag()
{
    char path[4096];
    if (router_path(path, sizeof path, "/var/run/dont_update_wantype") != 0)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    (void)futimens(fd, nullptr);
    close(fd);
}

// Opens the database and takes the table lock; false when the database
// cannot be opened. A lock file that cannot be used is reported, and the
// change goes ahead without it.
bool open_table(int *handle, int *lock)
{
    *handle = open_cfgdb(nullptr, 0);
    if (*handle < 0) {
        notice("pptplog: cannot open the configuration database (%d)", *handle);
        return false;
    }
    *lock = pptp_table_lock();
    if (*lock < 0)
        notice("pptplog: cannot lock the session table");
    return true;
}

void close_table(int handle, int lock)
{
    pptp_table_unlock(lock);
    close_cfgdb(handle);
}

void on_ip_up(void *, int) noexcept
{
    log_session("ip-up");
    PptpSession s{};
    s.original_ip = pptp_ip_from_text(original_ip);
    s.virtual_ip = pptp_ip_from_text(peer_vip);
    s.peer_cid = peercid;
    copy_pppd_name(s.user, sizeof s.user, peer_authname, PPPD_MAXNAMELEN);
    copy_pppd_name(s.ifname, sizeof s.ifname, ifname, PPPD_MAXIFNAMELEN);
    int handle;
    int lock;
    if (!open_table(&handle, &lock))
        return;
    if (pptp_table_up(handle, &s) < 0)
        notice("pptplog: no free slot for %s", s.ifname);
    close_table(handle, lock);
    touch_flag();
}

void on_ip_down(void *, int) noexcept
{
    log_session("ip-down");
    char link[kIfnameField];
    copy_pppd_name(link, sizeof link, ifname, PPPD_MAXIFNAMELEN);
    int handle;
    int lock;
    if (!open_table(&handle, &lock))
        return;
    (void)pptp_table_down(handle, link);
    close_table(handle, lock);
    touch_flag();
}

} // namespace

extern "C" {

PPTPLOG_EXPORT void plugin_init(void) noexcept
{
    if (debug)
        notice("pptplog: plugin starting");
    int handle;
    int lock;
    if (!open_table(&handle, &lock))
        return;
    add_options(pptplog_options);
    add_notifier(&ip_up_notifier, on_ip_up, nullptr);
    add_notifier(&ip_down_notifier, on_ip_down, nullptr);
    (void)pptp_table_init(handle);
    close_table(handle, lock);
}
}
