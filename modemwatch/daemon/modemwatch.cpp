// The modem monitor daemon's frame: options, start-up, pid file, signals,
// notification queues, the main loop and the shutdown.
#include "modemwatch.h"

#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "at_channel.h"
#include "cfgdb.h"
#include "fixed_str.h"
#include "init_commands.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "mw_time.h"
#include "pid_file.h"
#include "router_root.h"
#include "sim.h"
#include "sms_remote.h"
#include "sms_store.h"
#include "status.h"

MwSignals mw_signals;

namespace {

// ---- keys ----
constexpr unsigned int kKeyVendor = 0x80550040;       // + u
constexpr unsigned int kKeyProduct = 0x80550050;      // + u
constexpr unsigned int kKeyModemType = 0x80550060;    // + u
constexpr unsigned int kKeyModemLink = 0x80550070;    // + u, 32 bytes
constexpr unsigned int kKeyModem2Link = 0x80550080;   // + u, 32 bytes
constexpr unsigned int kKeyMapLevel = 0x001E2240;     // + i
constexpr unsigned int kKeyMapPort = 0x001E2250;      // + i
constexpr unsigned int kKeyMappedUsb = 0x801E5010;    // + i
constexpr unsigned int kKeyMappingStatus = 0x801E5020; // + i
constexpr unsigned int kKeySimStatus = 0x801E3C01;    // + i
constexpr unsigned int kKeyOperatorName = 0x80550190; // + u
constexpr unsigned int kKeyNetworkType = 0x805501A0;  // + u
constexpr unsigned int kKeyPhoneSupport = 0x00800012;
constexpr unsigned int kKeyPeriodicQuery = 0x00550000; // + i
constexpr unsigned int kKeyPacketReg = 0x801E1901;     // + i
constexpr unsigned int kKeyNetworkTypeText = 0x801E3E00;
constexpr unsigned int kKeySmsEnabled = 0x001E24A1;    // + i
constexpr unsigned int kKeyRemoteNotify[] = {0x001E2540, 0x001E254C, 0x001E2548,
                                             0x001E2549, 0x001E254A, 0x001E254B};
constexpr unsigned int kKeyModemReady = 0x801E1800;
constexpr unsigned int kKeyModemReadySlot = 0x801E1801; // + i

constexpr key_t kSmsQueueKey = 0x1275;
constexpr key_t kPhoneQueueKey = 0x668;

constexpr long kTickUs = 100000;
constexpr long kPeriodUs = 9999999;
constexpr int64_t kRefreshGapUs = 3000000;

// ---- process state of the frame ----
struct Frame {
    bool daemon_started = false; // handlers installed: SIGTERM runs the cleanup
    pid_file pid = {"", -1};
    char ready_path[64] = "";
    char pid_path[64] = "";
    char socket_path[64] = "";
    char modem_info_path[64] = "";
    struct timeval last_query = {}; // end of the last status query
};
Frame g_frame;

void mw_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Progress and failures go to the system log and to standard output.
void mw_log(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(level, format, ap);
    va_end(ap);
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    size_t len = std::strlen(format);
    if (len == 0 || format[len - 1] != '\n')
        std::putchar('\n');
    std::fflush(stdout);
}

void say(const char *text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

bool slot_valid() { return mw_slot >= 0 && mw_slot < k3gSlots; }

void unlink_below_root(const char *abs_path)
{
    char path[4096];
    if (abs_path[0] != '\0' && router_path(path, sizeof path, abs_path) == 0)
        unlink(path);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// "rm -rf": depth first, links removed as links, never followed.
void remove_tree(const char *abs_path)
{
    char path[4096];
    if (router_path(path, sizeof path, abs_path) != 0)
        return;
    nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// ---- the notification queues ----
//
// The queues are shared by every daemon. A daemon creates (or joins) them and
// removes them at SIGTERM only when it is the last live daemon and only the
// queue ids it got itself. "Last" means no other modemwatch pid file is held
// (each daemon holds its pid file's flock until it ends, and gives it up
// before this check). Creating and the last-check-and-remove both run under
// an flock on one registry lock file, so a daemon starting while another
// ends either joins the queue before the check (and is seen) or creates a
// new one after the removal.

int lock_registry()
{
    char path[4096];
    if (router_path(path, sizeof path, "/var/run/modemwatch_queues.lock") != 0)
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

void unlock_registry(int fd)
{
    if (fd >= 0)
        close(fd);
}

bool other_daemon_alive()
{
    for (int u = 0; u < kUsbPorts; ++u) {
        if (u == mw_usb)
            continue;
        char name[64];
        std::snprintf(name, sizeof name, "/var/run/modemwatch_%d.pid", u);
        if (pid_file_holder(name) > 0)
            return true;
    }
    return false;
}

// Removes the queue id this process got under key, when the key still names
// it. 0 or -1.
int remove_own_queue(key_t key, int qid)
{
    if (qid < 0 || msgget(key, 0) != qid)
        return -1;
    return msgctl(qid, IPC_RMID, nullptr);
}

int open_queues()
{
    int lock = lock_registry();
    mw_sms_qid = msgget(kSmsQueueKey, IPC_CREAT | 0666);
    if (mw_sms_qid < 0) {
        unlock_registry(lock);
        mw_log(LOG_INFO, "Initial SMS notification queue failed.\n");
        return -1;
    }
    if (mw_phone_support == 1) {
        mw_phone_qid = msgget(kPhoneQueueKey, IPC_CREAT | 0666);
        if (mw_phone_qid < 0) {
            unlock_registry(lock);
            mw_log(LOG_INFO, "Initial 3G Phone notification queue failed\n");
            return -1;
        }
    }
    unlock_registry(lock);
    return 0;
}

void close_queues()
{
    if (mw_sms_qid < 0 && mw_phone_qid < 0)
        return;
    int lock = lock_registry();
    if (!other_daemon_alive() && remove_own_queue(kSmsQueueKey, mw_sms_qid) == 0)
        remove_own_queue(kPhoneQueueKey, mw_phone_qid);
    unlock_registry(lock);
    mw_sms_qid = -1;
    mw_phone_qid = -1;
}

// ---- ending ----

// Every failure of the start-up ends here.
[[noreturn]] void terminate_daemon(int status)
{
    if (mw_cdb >= 0)
        close_cfgdb(mw_cdb);
    mw_cdb = -1;
    release_pid_file(&g_frame.pid);
    unlink_below_root(g_frame.socket_path);
    say("Modemwatch terminated! ");
    syslog(LOG_DEBUG, "ModemWatch terminated\n");
    closelog();
    std::exit(status);
}

// The SIGTERM path, run from the main flow (never from the handler).
[[noreturn]] void on_sigterm()
{
    syslog(LOG_DEBUG, "ModemWatch terminated\n");
    if (slot_valid()) {
        key_write_int(kKeyModemReady, 0);
        key_write_int(kKeyModemReadySlot + static_cast<unsigned int>(mw_slot), 0);
        key_write_int(kKeyMappingStatus + static_cast<unsigned int>(mw_slot), 0);
    }
    release_pid_file(&g_frame.pid);
    unlink_below_root(g_frame.socket_path);
    unlink_below_root(g_frame.ready_path);
    if (mw_cdb >= 0)
        close_cfgdb(mw_cdb);
    mw_cdb = -1;
    if (slot_valid()) {
        char sms_dir[32];
        std::snprintf(sms_dir, sizeof sms_dir, "/var/sms_%d", mw_slot);
        remove_tree(sms_dir);
    }
    unlink_below_root(g_frame.modem_info_path);
    close_queues();
    say("Modemwatch terminated! ");
    closelog();
    std::exit(15);
}

extern "C" void on_signal(int sig)
{
    if (sig == SIGUSR1)
        mw_signals.refresh = 1;
    else if (sig == SIGUSR2)
        mw_signals.sms_work = 1;
    else if (sig == SIGTERM)
        mw_signals.terminate = 1;
}

void install_handlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // a signal cuts a sleep short, so SIGTERM is acted on at once
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    g_frame.daemon_started = true;
    mw_set_wake_hook(mw_on_wake);
}

int64_t now_us() { return mw_now_us(); }

void record_last_query()
{
    int64_t t = now_us();
    g_frame.last_query.tv_sec = static_cast<time_t>(t / 1000000);
    g_frame.last_query.tv_usec = static_cast<suseconds_t>(t % 1000000);
}

// SIGUSR1: a refresh unless the last query ended less than 3 s ago.
void on_refresh()
{
    say("update signal receive!!");
    const struct timeval &q = g_frame.last_query;
    int64_t last = static_cast<int64_t>(q.tv_sec) * 1000000 + q.tv_usec;
    if (now_us() - last > kRefreshGapUs && mw_usb >= 0) {
        usb_modem[mw_usb].query_now = 1;
        say("start updating info ...");
    }
}

// ---- command line ----

int parse_index(const char *text)
{
    if (text == nullptr || *text == '\0' || std::strlen(text) > 2)
        return -1;
    int v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v < kUsbPorts ? v : -1;
}

// Without arguments: SIGUSR1 to every live daemon. A pid is signalled only
// when its file's lock is held and the process is a modemwatch.
int broadcast_refresh()
{
    for (int u = 0; u < kUsbPorts; ++u) {
        char name[64];
        std::snprintf(name, sizeof name, "/var/run/modemwatch_%d.pid", u);
        pid_t pid = pid_file_holder(name);
        if (pid <= 1)
            continue;
        char comm_path[64];
        char comm[32] = "";
        std::snprintf(comm_path, sizeof comm_path, "/proc/%ld/comm", static_cast<long>(pid));
        int fd = open(comm_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, comm, sizeof comm - 1);
        close(fd);
        if (n <= 0)
            continue;
        comm[n] = '\0';
        if (std::strcmp(comm, "modemwatch\n") == 0)
            kill(pid, SIGUSR1);
    }
    return 0;
}

// A tty name from the database: a plain file name below /dev.
bool plain_link(const char *link)
{
    return link[0] != '\0' && std::strchr(link, '/') == nullptr && std::strcmp(link, ".") != 0 &&
           std::strcmp(link, "..") != 0;
}

bool ndis_type(uint32_t type)
{
    for (uint32_t t : {6u, 8u, 9u, 10u, 12u, 15u, 19u})
        if (type == t)
            return true;
    return false;
}

// ---- the main loop ----

[[noreturn]] void main_loop(int u, int i)
{
    UsbModem &m = usb_modem[u];
    int left = mw_init_commands(i, m.vendor, m.product, m.at_device);
    for (int run = 1; left > 0 && run <= 3; ++run) {
        mw_log(LOG_DEBUG, "init_urc() retry [%d]", run);
        left = mw_init_commands(i, m.vendor, m.product, m.at_device);
    }
    mw_log(LOG_DEBUG, "All initial tasks are done");
    if ((m.vendor == 0x1C9E && m.product == 0x9E00) || (m.vendor == 0x19D2 && m.product == 0xFFED))
        key_write_int(kKeyPacketReg + static_cast<unsigned int>(i), 1);
    m.query_now = 1;
    mw_write_file(g_frame.ready_path, "1");

    long elapsed = 0;
    int periods = 0;
    for (;;) {
        mw_sleep_us(kTickUs);
        elapsed += kTickUs;
        if (mw_signals.terminate)
            on_sigterm();
        if (mw_signals.refresh) {
            mw_signals.refresh = 0;
            on_refresh();
        }
        if (mw_signals.sms_work) {
            mw_signals.sms_work = 0;
            sms_signal_work(i);
        }
        int served = mw_serve_at_request(mw_at_sock);
        if (served > 0)
            elapsed += served;
        int32_t periodic = key_read_int(kKeyPeriodicQuery + static_cast<unsigned int>(i), 0);
        if (elapsed > kPeriodUs || m.query_now == 1) {
            ++periods;
            if (periodic != 0)
                m.query_now = 1;
            if (m.query_now == 1) {
                query_3g_status();
                m.query_now = 0;
                record_last_query();
            }
            elapsed = 0;
        }
        if (periods == 3) {
            if (mw_cdb >= 0)
                write_cfgdb(mw_cdb, kKeyNetworkTypeText, "", 1, CDB_W_ZERO);
            int32_t sms_on = 0;
            if (mw_cdb >= 0 &&
                read_cfgdb(mw_cdb, kKeySmsEnabled + static_cast<unsigned int>(i), &sms_on,
                           sizeof sms_on, CDB_R_ZERO) < 0) {
                say("can not read CDBID, turn SMS off!!!");
                sms_on = 0;
                key_write_int(kKeySmsEnabled + static_cast<unsigned int>(i), 0);
            }
            if (sms_on == 1) {
                sms_check(i);
                int32_t sw[6];
                for (size_t k = 0; k < 6; ++k)
                    sw[k] = key_read_or_create(kKeyRemoteNotify[k]);
                if (sw[0] != 0 && sw[1] != 0 && (sw[2] != 0 || sw[3] != 0 || sw[4] != 0 || sw[5] != 0))
                    sms_remote_notify(i);
            }
            periods = 1;
        }
    }
}

[[noreturn]] void run_daemon(int u)
{
    mw_usb = u;
    std::snprintf(g_frame.ready_path, sizeof g_frame.ready_path, "/tmp/ntfyd_ready_%d", u);
    std::snprintf(g_frame.pid_path, sizeof g_frame.pid_path, "/var/run/modemwatch_%d.pid", u);
    std::snprintf(g_frame.socket_path, sizeof g_frame.socket_path, "/tmp/socket-s%d", u);

    // 1. One daemon per port: the pid file's lock. A file left by a killed
    // daemon is removed by the first take and taken by the second.
    pid_state state = take_pid_file(&g_frame.pid, g_frame.pid_path);
    if (state == PID_STALE)
        state = take_pid_file(&g_frame.pid, g_frame.pid_path);
    if (state == PID_BUSY) {
        syslog(LOG_INFO, "For USB[%d], previous ModemWatch exist!", u);
        say("pid < 1 , exit!!");
        std::exit(1);
    }

    // 2. System log and database.
    static char ident[32];
    std::snprintf(ident, sizeof ident, "O3G/modemwatch_%d", u);
    openlog(ident, 0, LOG_USER);
    mw_cdb = open_cfgdb(nullptr, 0);
    if (mw_cdb < 0) {
        mw_cdb = -1;
        mw_log(LOG_ERR, "Open cfgdb fail!");
        terminate_daemon(1);
    }

    // 3. Detach; the database handle and the pid file's lock go with the
    // child.
    std::fflush(stdout);
    if (daemon(1, 1) != 0) {
        mw_log(LOG_ERR, "daemon() err=%d\n", errno);
        terminate_daemon(1);
    }

    // 4. Signals.
    install_handlers();

    // 5. The AT request socket.
    mw_at_sock = mw_at_socket_open(u);
    if (mw_at_sock < 0)
        mw_log(LOG_ERR, "sockopen() error\n");

    // 6. The pid file names the detached process.
    if (g_frame.pid.fd < 0 || rewrite_pid_file(&g_frame.pid) != 0)
        mw_log(LOG_ERR, "Fail to write pid file\n");

    // 7. The modem on port u.
    UsbModem &m = usb_modem[u];
    m.vendor = static_cast<uint32_t>(key_read_int(kKeyVendor + static_cast<unsigned int>(u), 0));
    m.product = static_cast<uint32_t>(key_read_int(kKeyProduct + static_cast<unsigned int>(u), 0));
    m.modem_type = static_cast<uint32_t>(key_read_int(kKeyModemType + static_cast<unsigned int>(u), 0));

    // 8. The 3G slot.
    int i = 0;
    for (; i < k3gSlots; ++i) {
        int32_t level = key_read_int(kKeyMapLevel + static_cast<unsigned int>(i), 0);
        int32_t port = key_read_int(kKeyMapPort + static_cast<unsigned int>(i), 0);
        int32_t mapped = key_read_int(kKeyMappedUsb + static_cast<unsigned int>(i), 0);
        if ((level == 0 && port == 0) || mapped == u)
            break;
    }
    if (i >= k3gSlots) {
        mw_log(LOG_ERR, "For USB[%d], no 3G slot is mapped to it", u);
        terminate_daemon(1);
    }
    mw_slot = i;

    // 9. Card ids.
    if (m.vendor == 0 && m.product == 0) {
        mw_log(LOG_DEBUG, "For USB[%d], vid & pid is NULL, please check it", u);
        terminate_daemon(1);
    }
    if (m.vendor == 0 || m.product == 0) {
        mw_log(LOG_DEBUG, "For USB[%d], can't find protdctID & vendorID, please check it.", u);
        terminate_daemon(1);
    }

    // 10. Port names.
    if (mw_cdb >= 0) {
        read_cfgdb(mw_cdb, kKeyModemLink + static_cast<unsigned int>(u), m.modem_link,
                   sizeof m.modem_link, CDB_R_ZSTR | CDB_R_TRUNCZ);
        read_cfgdb(mw_cdb, kKeyModem2Link + static_cast<unsigned int>(u), m.modem2_link,
                   sizeof m.modem2_link, CDB_R_ZSTR | CDB_R_TRUNCZ);
    }
    m.modem_link[sizeof m.modem_link - 1] = '\0';
    m.modem2_link[sizeof m.modem2_link - 1] = '\0';
    char at_device[sizeof m.modem2_link + 8];
    std::snprintf(at_device, sizeof at_device, "/dev/%s", m.modem2_link);
    if (!plain_link(m.modem_link) || !plain_link(m.modem2_link) ||
        copy_field(m.at_device, sizeof m.at_device, at_device) != 0) {
        m.at_device[0] = '\0';
        mw_log(LOG_DEBUG, "For USB[%d], some modem link is NULL, please check it.", u);
        terminate_daemon(1);
    }

    // 11. One port, shared with the dial-up link.
    if (std::strcmp(m.modem_link, m.modem2_link) == 0) {
        if (ndis_type(m.modem_type)) {
            mw_log(LOG_DEBUG, "The module is using NDIS driver");
        } else {
            mw_log(LOG_DEBUG, "Same ttyUSB link, using for Dial-Up. initial_3g_modem...");
            open_3g_connection(u, i);
            key_write_int(kKeyMappingStatus + static_cast<unsigned int>(i), 1);
            terminate_daemon(0);
        }
    }

    // 12. Initialisation.
    m.query_now = 1;
    m.daemon_pid = static_cast<uint32_t>(getpid());
    std::snprintf(g_frame.modem_info_path, sizeof g_frame.modem_info_path,
                  "/var/config/modem_info_%d", i);
    int init_result = open_3g_connection(u, i);
    key_write_int(kKeyMappingStatus + static_cast<unsigned int>(i), 1);

    // 13. A SIM that is not usable, or an initialisation that failed with a
    // usable one (an operator-locked SIM): requests only.
    if (key_read_int(kKeySimStatus + static_cast<unsigned int>(i), 0) != 1 || init_result != 0) {
        say("SIM card not insert or PIN code error, still running modemwatch");
        mw_serve_only();
    }

    // 14. Fresh network state.
    if (mw_cdb >= 0)
        write_cfgdb(mw_cdb, kKeyOperatorName + static_cast<unsigned int>(u), "", 1, CDB_W_ZERO);
    key_write_int(kKeyNetworkType + static_cast<unsigned int>(u), 0);
    mw_phone_support = key_read_int(kKeyPhoneSupport, 0);

    // 15. Notification queues.
    if (open_queues() != 0)
        terminate_daemon(1);

    // 16.
    mw_log(LOG_DEBUG, "ModemWatch started for USB[%d]\n", u);
    main_loop(u, i);
}

} // namespace

void mw_on_wake()
{
    if (g_frame.daemon_started && mw_signals.terminate)
        on_sigterm();
}

int modemwatch_main(int argc, char **argv)
{
    int u = -2; // -2: no -i given
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "i:")) != -1) {
        if (opt == 'i') {
            u = parse_index(optarg);
            if (u < 0) {
                syslog(LOG_ERR, "Invalid value for modemwatch -i, range 0~15 ");
                std::printf("Invalid value for modemwatch -i, range 0~15 \n");
                return 1;
            }
        } else {
            std::printf("usage: modemwatch -i index  please try again !\n");
            return 1;
        }
    }
    if (u == -2) {
        if (optind < argc) {
            std::printf("usage: modemwatch -i index  please try again !\n");
            return 1;
        }
        return broadcast_refresh();
    }
    run_daemon(u);
}
