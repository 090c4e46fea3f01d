// attri.conf: creation, reading, the database copy and the removal of an
// instance's records.
#include "param_attri.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TRF_param.h"
#include "agent_conf.h"
#include "c_alloc.h"
#include "cfgdb.h"
#include "logger.h"

namespace {

constexpr size_t kCountSize = sizeof(int32_t);

// Writes all of len bytes to fd. 0 or -1.
[[nodiscard]] int write_all(int fd, const void *data, size_t len)
{
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Replaces attri.conf with the count and records given. The file must
// survive a power cut: it is written under a temporary name, flushed to disk
// and renamed over the old one, so a reader finds either the old file or the
// new one, never a half-written one. 0, -1 (cannot create) or -2 (cannot
// write).
[[nodiscard]] int replace_attr_conf(int32_t count, const TR_param_attr *records)
{
    char tmp[CONF_PATH_SIZE + 8];
    const int n = std::snprintf(tmp, sizeof tmp, "%s.tmp", attri_conf_path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
        return -1;
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const size_t body = sizeof(TR_param_attr) * static_cast<size_t>(count);
    int rc = write_all(fd, &count, kCountSize);
    if (rc == 0 && body > 0)
        rc = write_all(fd, records, body);
    if (rc == 0)
        rc = fsync(fd);
    if (close(fd) != 0)
        rc = -1;
    if (rc == 0)
        rc = std::rename(tmp, attri_conf_path);
    if (rc != 0) {
        (void)unlink(tmp);
        return -2;
    }
    return 0;
}

} // namespace

int init_attr(void)
{
    struct stat st {};
    if (stat(attri_conf_path, &st) == 0)
        return 0;
    LOG(LOG_TRACE, MOD_TREE, "The configure file %s doesn't exit, create it\n", attri_conf_path);
    const int rc = replace_attr_conf(0, nullptr);
    if (rc != 0) {
        LOG(LOG_FAIL, MOD_TREE, rc == -1 ? "Can't initialize attri.conf file\n"
                                         : "Can't write INITSIZE into attri.conf file\n");
        return -1;
    }
    if (copy_attr_conf_to_cdb() != 0) {
        LOG(LOG_FAIL, MOD_TREE, "Can't initialize attri.conf file to CDBID\n");
        return -1;
    }
    return 0;
}

int read_attr_conf(int mode, int *count, TR_param_attr **records)
{
    if (count == nullptr || (mode != ATTR_CONF_COUNT && (mode != ATTR_CONF_RECORDS || records == nullptr)))
        return -1;
    *count = 0;
    if (records != nullptr)
        *records = nullptr;
    FilePtr f(std::fopen(attri_conf_path, "rbe"));
    if (f == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "open attr_conf file failed\n");
        return -1;
    }
    int32_t n = 0;
    if (std::fread(&n, kCountSize, 1, f.get()) != 1) {
        LOG(LOG_FAIL, MOD_TREE, "Can not read the number of attributes form the config file\n");
        return -1;
    }
    if (mode == ATTR_CONF_COUNT) {
        *count = n;
        return 0;
    }
    // The count must be one the file can hold, before anything is allocated.
    struct stat st {};
    if (n < 0 || fstat(fileno(f.get()), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < kCountSize + sizeof(TR_param_attr) * static_cast<uint64_t>(n)) {
        LOG(LOG_FAIL, MOD_TREE, "Can not read attribute form attr_conf\n");
        return -1;
    }
    if (n == 0)
        return 0;
    CPtr<TR_param_attr> buf(static_cast<TR_param_attr *>(std::malloc(sizeof(TR_param_attr) * static_cast<size_t>(n))));
    if (buf == nullptr) {
        LOG(LOG_FAIL, MOD_TREE, "malloc space for TR_param_attr failed\n ");
        return -1;
    }
    if (std::fread(buf.get(), sizeof(TR_param_attr), static_cast<size_t>(n), f.get()) != static_cast<size_t>(n)) {
        LOG(LOG_FAIL, MOD_TREE, "Can not read attribute form attr_conf\n");
        return -1;
    }
    *count = n;
    *records = buf.release();
    return 0;
}

int copy_attr_conf_to_cdb(void)
{
    FilePtr f(std::fopen(attri_conf_path, "rbe"));
    if (f == nullptr)
        return -1;
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return -1;
    int rc = 0;
    unsigned int key = CDBID_ATTRI_CONF;
    char chunk[ATTRI_CONF_CHUNK];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
        if (n == 0)
            break;
        if (write_cfgdb(h, key, chunk, static_cast<int>(n), CDB_W_NONE) < 0) {
            rc = -1;
            break;
        }
        ++key;
        if (n < sizeof chunk)
            break;
    }
    if (rc == 0 && std::ferror(f.get()) != 0)
        rc = -1;
    // The table ends at the first missing key: drop what an older, longer
    // copy left behind.
    if (rc == 0) {
        const int rm = write_cfgdb(h, key, nullptr, 0, CDB_W_RMID);
        if (rm < 0 && rm != CDB_RC_NOID)
            rc = -1;
    }
    if (close_cfgdb(h) != CDB_RC_SUCCESS)
        rc = -1;
    return rc;
}

int del_attri_conf(const char *path, const TRFObject *instance)
{
    // Without its final dot, "X.1" would also take the records of "X.12.".
    const size_t plen = path != nullptr ? std::strlen(path) : 0;
    if (plen == 0 || path[plen - 1] != '.')
        return -1;
    int count = 0;
    TR_param_attr *raw = nullptr;
    if (read_attr_conf(ATTR_CONF_RECORDS, &count, &raw) != 0)
        return -1;
    CPtr<TR_param_attr> records(raw);
    // A record belongs to the instance when its path begins with the
    // instance path. (A match anywhere else would also hit the other tree:
    // "Device.X.1." lies inside "InternetGatewayDevice.X.1.Y".)
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        const TR_param_attr &rec = records.get()[i];
        const bool belongs = strnlen(rec.name, sizeof rec.name) >= plen && std::memcmp(rec.name, path, plen) == 0;
        if (belongs)
            continue;
        if (kept != i)
            records.get()[kept] = rec;
        ++kept;
    }
    LOG(LOG_TRACE, MOD_TREE, "remove %d attri.conf records of %s (instance %s)\n", count - kept, path,
        instance != nullptr ? instance->name : "");
    if (kept == count)
        return 0;
    return replace_attr_conf(kept, records.get());
}
