// The SMS side's hooks into the daemon frame: the store capacity check of
// the initial command set, the SMS directory, and the turns of the main loop
// (filled by the SMS service).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgdb.h"
#include "lib_at_daemon.h"
#include "router_root.h"

namespace {

constexpr unsigned int kKeySmsCount = 0x801E2401;
constexpr unsigned int kKeySmsCapacity = 0x801E2601;

// Reads the decimal number at *p (blanks before it skipped); false when none.
bool take_number(const char **p, long *value)
{
    const char *s = *p;
    while (*s == ' ')
        ++s;
    if (*s < '0' || *s > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || v > 0x7FFFFFFF)
        return false;
    *value = v;
    *p = end;
    return true;
}

} // namespace

int sms_capacity_check(int i, const char *answer)
{
    if (answer == nullptr)
        return 0;
    const char *p = std::strstr(answer, "+CPMS:");
    if (p == nullptr)
        return 0;
    p += 6;
    long used = 0;
    long total = 0;
    if (!take_number(&p, &used))
        return 0;
    p = std::strchr(p, ',');
    if (p == nullptr || !take_number(&++p, &total))
        return 0;
    if (mw_cdb >= 0) {
        int32_t v = static_cast<int32_t>(used);
        write_cfgdb(mw_cdb, kKeySmsCount + static_cast<unsigned int>(i), &v, sizeof v, CDB_W_ZERO);
        v = static_cast<int32_t>(total);
        write_cfgdb(mw_cdb, kKeySmsCapacity + static_cast<unsigned int>(i), &v, sizeof v,
                    CDB_W_ZERO);
    }
    return 1;
}

void sms_check(int) {}
void sms_signal_work(int) {}
void sms_remote_notify(int) {}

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
