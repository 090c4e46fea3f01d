// SMS remote management: the evaluation of received commands against the
// phone list and the password, the five commands, the status reply, and
// the WAN state notifications.
#include "sms_remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cfgdb.h"
#include "fixed_str.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "router_root.h"
#include "sms_slot.h"

extern char **environ;

namespace {

constexpr size_t kPasswordSize = 64;
constexpr size_t kPhoneSize = 32;
constexpr size_t kStatusReplySize = 320;
constexpr size_t kNotifyTextSize = 64;
constexpr size_t kNotifyToSize = 256;
constexpr int kScriptLimitS = 120; // a WAN script run in the foreground
constexpr int kWanConnected = 2;

constexpr int kBackgroundMax = 8;

// What remote management keeps between two SMS turns.
struct SmsRemote {
    // The last seen WAN and secondary WAN states (0 at daemon start).
    int wan_state = 0;
    int sec_wan_state = 0;
    // Children started in the background ("... &"), reaped when they end.
    pid_t background[kBackgroundMax] = {};
};
SmsRemote g_remote;

void reap_background()
{
    for (pid_t &pid : g_remote.background) {
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid)
            pid = 0;
    }
}

// Starts argv without a shell and without waiting for it.
void run_background(const char *const argv[])
{
    reap_background();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ) !=
        0) {
        sms_log(LOG_ERR, "can not run %s", argv[0]);
        return;
    }
    for (pid_t &slot : g_remote.background) {
        if (slot <= 0) {
            slot = pid;
            return;
        }
    }
    // No room to remember it: wait for it rather than leave a zombie.
    int status = 0;
    waitpid(pid, &status, 0);
}

// The WAN scripts and keys of one WAN type.
struct WanKind {
    int type;
    const char *script;   // "<script> start" / "<script> stop"
    const char *name;     // in the status text
    unsigned start_key;   // connection start, seconds of uptime (3G: + i)
    unsigned state_key;   // connection state, 0 after a disconnect; 0: none
};

constexpr WanKind kWanKinds[] = {
    {0, "udhcpc-action", "DHCP", 0x80035010, 0x80035007},
    {16, "3g-action", "3G", 0x801E0101, 0x801E0700},
    {32, "fixip-action", "", 0, 0},
    {64, "pppoe-action", "PPPOE", 0x80040100, 0x80040700},
    {66, "pppoe-action", "PPPOE", 0x80040100, 0x80040700},
    {96, "pptp-action", "PPTP", 0x80050100, 0x80050700},
    {128, "l2tp-action", "L2TP", 0x80060100, 0x80060700},
};

const WanKind *wan_kind(int type)
{
    for (const WanKind &k : kWanKinds)
        if (k.type == type)
            return &k;
    return nullptr;
}

void run_script(const WanKind &k, const char *verb, bool background)
{
    const char *argv[] = {k.script, verb, nullptr};
    if (background)
        run_background(argv);
    else
        (void)mw_run(argv, kScriptLimitS);
}

// Seconds since boot: the first number of /proc/uptime, else the boot clock.
long uptime_s()
{
    char path[4096];
    if (router_path(path, sizeof path, "/proc/uptime") == 0) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[64] = {};
            ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            long s = 0;
            if (n > 0 && std::sscanf(text, "%ld", &s) == 1 && s >= 0)
                return s;
        }
    }
    struct timespec ts = {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long>(ts.tv_sec);
}

// The WAN address (network order in the database) in dotted form.
void wan_address(char *out, size_t size)
{
    struct in_addr a = {};
    if (read_cfgdb(mw_cdb, kKeyWanAddress, &a, sizeof a, CDB_R_ZERO) != static_cast<int>(sizeof a))
        a.s_addr = 0;
    if (inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(size)) == nullptr)
        copy_field(out, size, "0.0.0.0");
}

// Appends formatted text to out (cap bytes), cut to fit.
void append(char *out, size_t cap, size_t *len, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void append(char *out, size_t cap, size_t *len, const char *format, ...)
{
    if (*len + 1 >= cap)
        return;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(out + *len, cap - *len, format, ap);
    va_end(ap);
    if (n > 0)
        *len = std::min(cap - 1, *len + static_cast<size_t>(n));
}

// ---- commands ----
enum Command { kReboot, kStatus, kConnect, kDisconnect, kReconnect, kCommands };
// In the order a command word is tried.
constexpr const char *kWords[kCommands] = {"reboot", "status", "connect", "disconnect",
                                           "reconnect"};
// Switch key of each command.
constexpr unsigned kSwitch[kCommands] = {0x001E2547, 0x001E2543, 0x001E2544, 0x001E2545,
                                         0x001E2546};

void command_status(int i, uint32_t vendor, uint32_t product, const char *sender)
{
    char text[kStatusReplySize];
    (void)sms_status_text(i, vendor, product, text, sizeof text);
    if (!sms_number_ok(sender)) {
        sms_log(LOG_INFO, "sender of a remote sms is not a phone number, no status reply");
        return;
    }
    sms_set_str(kKeySmsOutText + static_cast<unsigned>(i), text, kStatusReplySize);
    sms_set_str(kKeySmsOutTo + static_cast<unsigned>(i), sender, kPhoneSize);
    sms_server_send(i);
    sms_log(LOG_DEBUG, "Received a remote sms with command [status], and send wan staus sms to %s",
            sender);
}

void command_wan(Command c)
{
    sms_set_int(kKeyWanCommand, 1);
    sms_log(LOG_DEBUG, "Received a remote sms with command [%s]", kWords[c]);
    const WanKind *k = wan_kind(key_read_int(kKeyWanType, -1));
    if (k == nullptr)
        return;
    const int state = key_read_int(kKeyWanState, 0);
    if (c == kConnect) {
        if (state == 0 || state == 3 || state == 5) {
            run_script(*k, "start", true);
            sms_log(LOG_DEBUG, "Start wan connect");
        }
    } else if (c == kDisconnect) {
        if (state == kWanConnected) {
            run_script(*k, "stop", false);
            if (k->state_key != 0)
                sms_set_int(k->state_key, 0);
            sms_log(LOG_DEBUG, "Start wan disconnect");
        }
    } else {
        run_script(*k, "stop", false);
        run_script(*k, "start", false);
        sms_log(LOG_DEBUG, "Start wan reconnect");
    }
}

// The command word of text when sender may give commands, else nullptr.
// listed: the sender is an entry of the phone list enabled for commands.
const char *authorise(const char *text, const char *password, bool list_on, bool listed,
                      char *word, size_t size)
{
    const char *blank = std::strchr(text, ' ');
    const bool no_password = password[0] == '\0';
    // An empty password authorises only a listed sender.
    if (no_password && !(list_on && listed))
        return nullptr;
    const char *command = nullptr;
    if (blank != nullptr) {
        const size_t n = static_cast<size_t>(blank - text);
        if (n != std::strlen(password) || std::strncmp(text, password, n) != 0)
            return nullptr;
        command = blank + 1;
    } else if (list_on && no_password) {
        command = text;
    } else {
        return nullptr;
    }
    copy_field(word, size, command);
    for (char *p = word; *p != '\0'; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return word;
}

// True when sender equals an entry of the phone list enabled for commands.
bool sender_listed(const char *sender)
{
    for (int j = 0; j < kPhoneEntries; ++j) {
        if (key_read_int(kKeyPhoneCommands + static_cast<unsigned>(j), 0) != 1)
            continue;
        char number[kPhoneSize];
        key_read_str(kKeyPhoneNumber + static_cast<unsigned>(j), number, sizeof number);
        if (number[0] != '\0' && std::strcmp(number, sender) == 0)
            return true;
    }
    return false;
}

// ---- notifications ----
struct Notice {
    unsigned switch_key;
    const char *file;
    const char *name; // in the log
};
constexpr Notice kNotices[4] = {
    {0x001E2548, "wan_up_notify_phone", "WAN Link Up"},
    {0x001E2549, "wan_down_notify_phone", "WAN Link Down"},
    {0x001E254A, "sec_wan_up_notify_phone", "Secondary WAN is Up"},
    {0x001E254B, "sec_wan_down_notify_phone", "Secondary WAN is Down"},
};

// Writes the list file of one notification once: every number enabled for
// notifications, each followed by ";".
void make_list_file(int i, const Notice &n)
{
    char rel[64];
    std::snprintf(rel, sizeof rel, "/var/sms_%d/%s", i, n.file);
    if (sms_file_exists(rel))
        return;
    char list[kPhoneEntries * (kPhoneSize + 1) + 1] = {};
    size_t len = 0;
    for (int j = 0; j < kPhoneEntries; ++j) {
        if (key_read_int(kKeyPhoneNotify + static_cast<unsigned>(j), 0) != 1)
            continue;
        char number[kPhoneSize];
        key_read_str(kKeyPhoneNumber + static_cast<unsigned>(j), number, sizeof number);
        if (!sms_number_ok(number))
            continue;
        append(list, sizeof list, &len, "%s;", number);
    }
    if (mw_write_file(rel, list) != 0)
        sms_log(LOG_ERR, "can not write %s", rel);
}

// The recipients of one notification: the first word of its list file;
// false when the file is missing or holds none.
bool read_recipients(int i, const Notice &n, char *out, size_t size)
{
    char path[4096];
    if (sms_file_path(i, n.file, path, sizeof path) != 0)
        return false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[kNotifyToSize] = {};
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return false;
    text[std::strcspn(text, " \t\r\n")] = '\0';
    copy_field(out, size, text);
    return out[0] != '\0';
}

void send_notice(int i, const Notice &n, const char *text)
{
    char to[kNotifyToSize];
    if (!read_recipients(i, n, to, sizeof to))
        return;
    sms_set_str(kKeySmsOutText + static_cast<unsigned>(i), text, kNotifyTextSize);
    sms_set_str(kKeySmsOutTo + static_cast<unsigned>(i), to, kNotifyToSize);
    sms_server_send(i);
    sms_log(LOG_DEBUG, "Send %s sms notify to %s", n.name, to);
}

// One state change of a link: an up notice when it became connected, a
// down notice when it stopped being connected. The state is remembered on
// every change, so each change gives at most one notice.
void link_change(int i, int *remembered, int state, const Notice &up, const Notice &down,
                 const char *up_text, const char *down_text)
{
    if (state == *remembered)
        return;
    const int before = *remembered;
    *remembered = state;
    if (state == kWanConnected && key_read_int(up.switch_key, 0) != 0) {
        send_notice(i, up, up_text);
    } else if (before == kWanConnected && key_read_int(down.switch_key, 0) != 0) {
        send_notice(i, down, down_text);
    }
}

} // namespace

// ---- handled marks ----

namespace {

constexpr size_t kImsiSize = 32;
constexpr size_t kMarkSize = 8;
constexpr size_t kMarksValueMax = 1 + kHandledMarksMax * kMarkSize;

struct Marks {
    uint64_t mark[kHandledMarksMax];
    size_t count;
};

void fnv1a(uint64_t *h, const void *data, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t k = 0; k < n; ++k) {
        *h ^= p[k];
        *h *= 0x100000001B3ULL;
    }
}

// A string field of a record: its text up to the NUL (or the field's end),
// then one NUL.
void fnv1a_field(uint64_t *h, const char *text, size_t size)
{
    fnv1a(h, text, strnlen(text, size));
    fnv1a(h, "", 1);
}

void slot_imsi(int i, char *imsi, size_t size)
{
    key_read_str(kKeySmsImsi + static_cast<unsigned>(i), imsi, size);
}

unsigned marks_key(int i) { return kKeyHandledMarks + static_cast<unsigned>(i); }

// The marks of slot i; false when the slot has none stored yet. A value of
// another layout reads as no marks (and is replaced at the next mark).
bool load_marks(int i, Marks *m)
{
    static uint8_t value[kMarksValueMax];
    m->count = 0;
    const int n = read_cfgdb(mw_cdb, marks_key(i), value, sizeof value, 0);
    if (n < 0)
        return false;
    if (n < 1 || value[0] != kHandledMarksLayout) {
        sms_log(LOG_ERR, "handled marks of slot %d in an unknown layout, dropped", i);
        return true;
    }
    const size_t len = std::min(static_cast<size_t>(n), sizeof value);
    for (size_t off = 1; off + kMarkSize <= len && m->count < kHandledMarksMax; off += kMarkSize) {
        uint64_t v = 0;
        for (size_t b = 0; b < kMarkSize; ++b)
            v = v << 8 | value[off + b];
        m->mark[m->count++] = v;
    }
    return true;
}

bool store_marks(int i, const Marks &m)
{
    static uint8_t value[kMarksValueMax];
    value[0] = kHandledMarksLayout;
    size_t len = 1;
    for (size_t k = 0; k < m.count; ++k)
        for (size_t b = 0; b < kMarkSize; ++b)
            value[len++] = static_cast<uint8_t>(m.mark[k] >> (8 * (kMarkSize - 1 - b)));
    if (write_cfgdb(mw_cdb, marks_key(i), value, static_cast<int>(len), 0) < 0) {
        sms_log(LOG_ERR, "can not write the handled marks of slot %d", i);
        return false;
    }
    return true;
}

bool has_mark(const Marks &m, uint64_t mark)
{
    for (size_t k = 0; k < m.count; ++k)
        if (m.mark[k] == mark)
            return true;
    return false;
}

// Appends mark; a full set first drops its oldest mark of a message that is
// not in table (the slot's current messages, at most kSmsRecords of them,
// so there always is one).
void add_mark(Marks *m, uint64_t mark, const char *imsi, const SmsRecord *table)
{
    if (m->count == kHandledMarksMax) {
        size_t drop = 0;
        for (size_t k = 0; k < m->count; ++k) {
            bool current = false;
            for (int r = 0; r < kSmsRecords && !current; ++r)
                current = table[r].status != -1 && sms_mark_of(imsi, table[r]) == m->mark[k];
            if (!current) {
                drop = k;
                break;
            }
        }
        std::memmove(m->mark + drop, m->mark + drop + 1, (m->count - drop - 1) * sizeof m->mark[0]);
        --m->count;
    }
    m->mark[m->count++] = mark;
}

// Every daemon marks under an flock on one file: the read, the test and the
// write of a slot's marks are one step even when two daemons share a slot.
class MarksLock {
  public:
    MarksLock()
    {
        char path[4096];
        if (router_path(path, sizeof path, "/var/run/modemwatch_sms_marks.lock") != 0)
            return;
        fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
            }
        }
        if (fd_ < 0)
            sms_log(LOG_ERR, "can not lock the handled marks");
    }
    ~MarksLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    MarksLock(const MarksLock &) = delete;
    MarksLock &operator=(const MarksLock &) = delete;
    [[nodiscard]] bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

Marks g_marks; // scratch of the single thread (2 KiB)

} // namespace

uint64_t sms_mark_of(const char *imsi, const SmsRecord &rec)
{
    uint64_t h = 0xCBF29CE484222325ULL;
    fnv1a_field(&h, imsi, kImsiSize);
    const uint8_t head[3] = {static_cast<uint8_t>(rec.index >> 8),
                             static_cast<uint8_t>(rec.index & 0xFF), rec.sender_kind};
    fnv1a(&h, head, sizeof head);
    fnv1a_field(&h, rec.sender, sizeof rec.sender);
    fnv1a_field(&h, rec.time_stamp, sizeof rec.time_stamp);
    fnv1a_field(&h, rec.text, sizeof rec.text);
    return h;
}

bool sms_handled(int i, const SmsRecord &rec)
{
    char imsi[kImsiSize];
    slot_imsi(i, imsi, sizeof imsi);
    return load_marks(i, &g_marks) && has_mark(g_marks, sms_mark_of(imsi, rec));
}

bool sms_claim(int i, const SmsRecord &rec)
{
    char imsi[kImsiSize];
    slot_imsi(i, imsi, sizeof imsi);
    const uint64_t mark = sms_mark_of(imsi, rec);
    MarksLock lock;
    if (!lock.held())
        return false;
    (void)load_marks(i, &g_marks);
    if (has_mark(g_marks, mark))
        return false;
    add_mark(&g_marks, mark, imsi, sms_table);
    return store_marks(i, g_marks);
}

void sms_marks_adopt_legacy(int i, const SmsRecord *table)
{
    constexpr int kLegacyBits = 30;
    constexpr int kLegacyIndexes = 4 * kLegacyBits;
    MarksLock lock;
    if (!lock.held() || load_marks(i, &g_marks))
        return;
    char imsi[kImsiSize];
    slot_imsi(i, imsi, sizeof imsi);
    for (int r = 0; r < kSmsRecords; ++r) {
        const SmsRecord &rec = table[r];
        if (rec.status == -1 || rec.index >= kLegacyIndexes)
            continue;
        const unsigned word = static_cast<unsigned>(
            key_read_int(kKeyHandledLegacy + static_cast<unsigned>(rec.index / kLegacyBits), 0));
        if ((word >> (rec.index % kLegacyBits) & 1U) != 0)
            add_mark(&g_marks, sms_mark_of(imsi, rec), imsi, table);
    }
    (void)store_marks(i, g_marks);
}

size_t sms_status_text(int i, uint32_t vendor, uint32_t product, char *out, size_t cap)
{
    if (cap == 0)
        return 0;
    out[0] = '\0';
    size_t len = 0;
    const int type = key_read_int(kKeyWanType, -1);
    const WanKind *k = wan_kind(type);
    if (k == nullptr)
        return 0;
    char ip[INET_ADDRSTRLEN];
    wan_address(ip, sizeof ip);
    if (type == 32) {
        append(out, cap, &len, "WAN IP: [%s]\n", ip);
        return len;
    }
    if (key_read_int(kKeyWanState, 0) != kWanConnected) {
        append(out, cap, &len, "WAN TYPE: [%s] %s\n", k->name, "Disconnect");
        return len;
    }
    append(out, cap, &len, "WAN IP: [%s]\n", ip);
    unsigned start_key = k->start_key;
    if (type == 16) {
        start_key += static_cast<unsigned>(i);
        char network[64];
        key_read_str(kKeyOperatorName + static_cast<unsigned>(i), network, sizeof network);
        append(out, cap, &len, "Network: [%s]\n", network);
        char radio[32];
        if (sms_is_cdma(i, vendor, product))
            copy_field(radio, sizeof radio, "EVDO");
        else
            key_read_str(kKeyRadioText + static_cast<unsigned>(i), radio, sizeof radio);
        append(out, cap, &len, "Type: [%s]\n", radio);
    }
    long up = uptime_s() - key_read_int(start_key, 0);
    if (up < 0)
        up = 0;
    append(out, cap, &len, "Conn. Time: [%02d:%02d:%02d]\n", static_cast<int>(up / 3600),
           static_cast<int>(up / 60 % 60), static_cast<int>(up % 60));
    return len;
}

int sms_remote_evaluate(int i, uint32_t vendor, uint32_t product, const SmsRecord &rec)
{
    char password[kPasswordSize];
    key_read_str(kKeyRemotePassword, password, sizeof password);
    const bool list_on = key_read_int(kKeyPhoneListOn, 0) != 0;
    const bool any_number = key_read_int(kKeyAnyNumber, 0) != 0;
    char sender[kSmsSenderSize];
    copy_field(sender, sizeof sender, rec.sender);
    char text[kSmsTextSize];
    copy_field(text, sizeof text, rec.text);
    // Only a phone number can be on the phone list: a sender name (type of
    // number alphanumeric) may be any text, digits included.
    const bool numeric = rec.sender_kind == kSenderNumber && sms_number_ok(sender);
    const bool listed = list_on && numeric && sender_listed(sender);

    char word[kSmsTextSize];
    const char *command = nullptr;
    if (!list_on || any_number || listed)
        command = authorise(text, password, list_on, listed, word, sizeof word);
    int c = kCommands;
    if (command != nullptr)
        for (c = 0; c < kCommands; ++c)
            if (std::strcmp(command, kWords[c]) == 0)
                break;
    const int index = rec.index;
    // Marked before anything runs: a command never runs twice, and a reboot
    // never comes back to the same message.
    if (!sms_claim(i, rec))
        return 0;
    if (c == kCommands || key_read_int(kSwitch[c], 0) == 0)
        return 0;

    if (key_read_int(kKeyRemoteDeleteAfter, 0) != 0 || key_read_int(kKeyRemoteDeleteRead, 0) != 0) {
        sms_server_delete(i, index);
        sms_log(LOG_DEBUG, "Delete a remote sms with command [%s]", kWords[c]);
    }
    switch (c) {
    case kReboot: {
        sms_log(LOG_DEBUG, "Received a remote sms with command [reboot], and start to reboot");
        const char *argv[] = {"reboot", nullptr};
        run_background(argv);
        break;
    }
    case kStatus:
        command_status(i, vendor, product, numeric ? sender : "");
        break;
    default:
        command_wan(static_cast<Command>(c));
        break;
    }
    return 1;
}

void sms_remote_notify(int i)
{
    reap_background();
    if (key_read_int(kKeyRemoteOn, 0) == 0 || key_read_int(kKeyPhoneListOn, 0) == 0 ||
        sms_make_dir(i) != 0)
        return;
    bool any = false;
    for (const Notice &n : kNotices)
        any = any || key_read_int(n.switch_key, 0) != 0;
    if (!any)
        return;
    for (const Notice &n : kNotices)
        if (key_read_int(n.switch_key, 0) != 0)
            make_list_file(i, n);
    const int wan = key_read_int(kKeyWanState, 0);
    const int sec = key_read_int(kKeySecWanState, 0);
    char ip[INET_ADDRSTRLEN];
    wan_address(ip, sizeof ip);
    char up[kNotifyTextSize];
    std::snprintf(up, sizeof up, "WAN Link Up - IP: %s\n", ip);
    link_change(i, &g_remote.wan_state, wan, kNotices[0], kNotices[1], up, "WAN Link Down");
    std::snprintf(up, sizeof up, "Secondary WAN is Up - IP: %s\n", ip);
    link_change(i, &g_remote.sec_wan_state, sec, kNotices[2], kNotices[3], up,
                "Secondary WAN is Down");
}

void sms_remote_reset()
{
    g_remote.wan_state = 0;
    g_remote.sec_wan_state = 0;
}
