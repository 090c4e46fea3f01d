// One slot's SMS side as the store and remote management share it (see
// sms_slot.h): the table, the key writes, files, numbers and the
// "sms_server" runs.
#include "sms_slot.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cfgdb.h"
#include "fixed_str.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "router_root.h"

SmsRecord sms_table[kSmsRecords];

namespace {

constexpr int kServerLimitS = 30; // "sms_server" runs

} // namespace

void sms_log(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(LOG_USER | priority, format, ap);
    va_end(ap);
}

void sms_set_int(unsigned key, int value)
{
    int32_t v = 0;
    if (read_cfgdb(mw_cdb, key, &v, sizeof v, 0) == static_cast<int>(sizeof v) && v == value)
        return;
    v = value;
    if (write_cfgdb(mw_cdb, key, &v, sizeof v, CDB_W_ZERO) < 0)
        sms_log(LOG_ERR, "can not write key 0x%08X", key);
}

void sms_set_str(unsigned key, const char *text, size_t size)
{
    static char buf[kSmsOutTextSize];
    const size_t cap = size < sizeof buf ? size : sizeof buf;
    copy_field(buf, cap, text);
    if (write_cfgdb(mw_cdb, key, buf, static_cast<int>(std::strlen(buf) + 1), CDB_W_ZERO) < 0)
        sms_log(LOG_ERR, "can not write key 0x%08X", key);
}

int sms_file_path(int i, const char *name, char *out, size_t size)
{
    char rel[128];
    if (std::snprintf(rel, sizeof rel, "/var/sms_%d/%s", i, name) >= static_cast<int>(sizeof rel))
        return -1;
    return router_path(out, size, rel);
}

bool sms_file_exists(const char *abs_path)
{
    char path[4096];
    struct stat st;
    return router_path(path, sizeof path, abs_path) == 0 && lstat(path, &st) == 0;
}

bool sms_number_ok(const char *number)
{
    const size_t len = number != nullptr ? strnlen(number, 32) : 0;
    return len > 0 && len < 32 && std::strspn(number, "0123456789+*#") == len;
}

bool sms_is_cdma(int i, uint32_t vendor, uint32_t product)
{
    if ((vendor == 0x19D2 && product == 0xFFED) || (vendor == 0x1C9E && product == 0x9E00))
        return true;
    char dial[32];
    key_read_str(kKeyDialNumber + static_cast<unsigned>(i), dial, sizeof dial);
    return std::strcmp(dial, "#777") == 0;
}

void sms_server_send(int i)
{
    char slot[16];
    std::snprintf(slot, sizeof slot, "%d", i);
    const char *argv[] = {"sms_server", slot, "send", nullptr};
    (void)mw_run(argv, kServerLimitS);
}

void sms_server_delete(int i, int index)
{
    char slot[16];
    char idx[16];
    std::snprintf(slot, sizeof slot, "%d", i);
    std::snprintf(idx, sizeof idx, "%d", index);
    const char *argv[] = {"sms_server", slot, "delete", idx, nullptr};
    (void)mw_run(argv, kServerLimitS);
}

int sms_make_dir(int i)
{
    char name[32];
    char path[4096];
    std::snprintf(name, sizeof name, "/var/sms_%d", i);
    if (router_path(path, sizeof path, name) != 0)
        return -1;
    if (mkdir(path, 0755) == 0 || errno == EEXIST) {
        struct stat st;
        return (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
    }
    return -1;
}
