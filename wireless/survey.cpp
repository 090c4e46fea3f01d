#include "survey.h"

#include <syslog.h>

#include <cstdio>

#include "cfgdb.h"
#include "wl_common.h"

namespace {

// What syslog says when a field's write fails, in ScanField order.
constexpr const char *kWriteErrors[kScanFields] = {
    "%s ---- Scan ssid error!!\n",
    "%s ---- Scan auth error!!\n",
    "%s ---- Scan enc error!!\n",
    "%s ---- Scan mac address error!!\n",
    "%s ---- Scan channel error!!\n",
    "%s ---- Scan extension channel error!!\n",
    "%s ---- Scan rssi error!!\n",
    "%s ---- Scan wireless mode error!!\n",
    "%s ---- Scan network type error!!\n",
};

struct SurveyCopy {
    int handle;
    const SurveyKeys *keys;
};

bool on_line(void *ctx, const ScanValue *v, const char *text, size_t line_len)
{
    auto *copy = static_cast<SurveyCopy *>(ctx);
    if (v->ap >= kSurveyMaxAps)
        return false;
    std::printf("type=%d,content=%s,len=%d\n", v->field, text, static_cast<int>(line_len));
    const unsigned int key = copy->keys->base[v->field] + static_cast<unsigned int>(v->ap);
    int rc;
    if (v->is_code) {
        rc = write_u32(copy->handle, key, v->code);
    } else {
        const int size = v->field == kScanBssid ? static_cast<int>(kBssidField) : static_cast<int>(sizeof v->text);
        rc = write_cfgdb(copy->handle, key, v->text, size, CDB_W_ZSTR);
    }
    if (rc < 0)
        syslog(LOG_ERR, kWriteErrors[v->field], "Scan");
    if (v->field == kScanNetType)
        std::printf("--------------#%d AP config----------------\n", v->ap + 1);
    return true;
}

} // namespace

int survey_open_db()
{
    int handle = open_cfgdb(nullptr, 0);
    if (handle < 0)
        std::puts("Can't open CFGDB 2");
    return handle;
}

int survey_read_ifname(int handle, char *name)
{
    if (read_ifname(handle, kKeyIfnameSecond, name) >= 0)
        return 0;
    syslog(LOG_ERR, "%s ---- Read interface error!!\n", "main");
    return -1;
}

int survey_copy(int handle, const char *path, const SurveyKeys *keys)
{
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    SurveyCopy copy{handle, keys};
    int count = scan_file_walk(f, on_line, &copy);
    std::fclose(f);
    return count;
}
