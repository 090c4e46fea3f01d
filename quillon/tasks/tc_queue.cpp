// The queue of transfer results in its file.
#include "tc_queue.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_conf.h"
#include "download.h"
#include "fixed_str.h"
#include "logger.h"

namespace {

constexpr unsigned char kMagic[4] = {'Q', 'T', 'C', 'R'};
constexpr unsigned char kVersion = 1;
constexpr size_t kKeyWidth = 32;
constexpr size_t kFaultWidth = 256;

struct FreeBytes {
    void operator()(unsigned char *p) const { free(p); }
};
using HeapBytes = std::unique_ptr<unsigned char, FreeBytes>;

// Serialises the read-modify-write of the file within the agent.
pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;

uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A text field of width bytes into a NUL-terminated field of size bytes.
void get_text(char *field, size_t size, const unsigned char *p, size_t width)
{
    const size_t len = strnlen(reinterpret_cast<const char *>(p), width);
    const size_t n = len < size ? len : size - 1;
    memcpy(field, p, n);
    field[n] = '\0';
}

void put_text(unsigned char *p, size_t width, const char *field, size_t size)
{
    const size_t len = strnlen(field, size);
    memcpy(p, field, len < width ? len : width);
}

// The queue file's path: transfer_results in the directory of dl.conf.
bool queue_path(std::string *out)
{
    const char *slash = strrchr(dl_conf_path, '/');
    if (dl_conf_path[0] == '\0' || slash == nullptr)
        return false;
    out->assign(dl_conf_path, static_cast<size_t>(slash - dl_conf_path) + 1);
    out->append("transfer_results");
    return true;
}

// Caller holds queue_lock.
int load_locked(TcQueue *out)
{
    memset(out, 0, sizeof *out);
    out->next_id = 1;
    std::string path;
    if (!queue_path(&path))
        return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        LOG(LOG_FAIL, MOD_SESSION, "Can't open %s\n", path.c_str());
        return -1;
    }
    // The work buffers live only for the call: the queue is read and written
    // a few times per transfer, and idle memory matters more.
    constexpr size_t kBufSize = TC_FILE_MAX + 1;
    HeapBytes buf(static_cast<unsigned char *>(malloc(kBufSize)));
    if (buf == nullptr) {
        close(fd);
        LOG(LOG_FAIL, MOD_SESSION, "no memory to read %s\n", path.c_str());
        return -1;
    }
    size_t have = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.get() + have, kBufSize - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0) {
                close(fd);
                LOG(LOG_FAIL, MOD_SESSION, "Can't read %s\n", path.c_str());
                return -1;
            }
            break;
        }
        have += static_cast<size_t>(n);
        if (have == kBufSize)
            break;
    }
    close(fd);
    if (tc_parse(buf.get(), have, out) == 0)
        return 0;
    // Kept for a look, never read again.
    const std::string aside = path + ".bad";
    if (rename(path.c_str(), aside.c_str()) != 0)
        (void)unlink(path.c_str());
    LOG(LOG_FAIL, MOD_SESSION, "%s is damaged: set aside as %s\n", path.c_str(), aside.c_str());
    memset(out, 0, sizeof *out);
    out->next_id = 1;
    return 0;
}

// Caller holds queue_lock.
int store_locked(const TcQueue *q)
{
    std::string path;
    if (!queue_path(&path))
        return -1;
    HeapBytes buf(static_cast<unsigned char *>(malloc(TC_FILE_MAX)));
    if (buf == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "no memory to write %s\n", path.c_str());
        return -1;
    }
    const size_t len = tc_format(q, buf.get());
    if (replace_file(path.c_str(), buf.get(), len, 0600) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't write %s\n", path.c_str());
        return -1;
    }
    return 0;
}

TcResult *find(TcQueue *q, uint32_t id)
{
    for (int i = 0; i < q->count; ++i)
        if (q->results[i].id == id)
            return &q->results[i];
    return nullptr;
}

// A record cut off in its state: the failure it is reported as.
void mark_interrupted(TcResult *r)
{
    set_transfer_fault(&r->transfer, r->state == TC_UPLOAD ? 9011 : 9010);
    if (r->transfer.complete_time == 0)
        r->transfer.complete_time = static_cast<uint32_t>(time(nullptr));
    r->state = TC_DONE;
}

// Loads the queue and lets change edit it, under queue_lock: the queue is
// stored when change returns 0; any other result of change is returned as
// it is, with nothing stored. 0, -1, or that result.
template <typename Change> int update_queue(Change change)
{
    TcQueuePtr q(tc_queue_new());
    if (q == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "no memory for the transfer results\n");
        return -1;
    }
    pthread_mutex_lock(&queue_lock);
    int rc = load_locked(q.get());
    if (rc == 0)
        rc = change(q.get());
    if (rc == 0)
        rc = store_locked(q.get());
    pthread_mutex_unlock(&queue_lock);
    return rc;
}

} // namespace

int tc_parse(const unsigned char *data, size_t len, TcQueue *out)
{
    memset(out, 0, sizeof *out);
    out->next_id = 1;
    if (len < TC_HEADER_SIZE || memcmp(data, kMagic, sizeof kMagic) != 0 || data[4] != kVersion) {
        LOG(LOG_FAIL, MOD_SESSION, "transfer results: not a queue of version %d\n", kVersion);
        return -1;
    }
    const uint32_t count = get32(data + 12);
    if (count > TC_MAX_RESULTS || len != TC_HEADER_SIZE + count * TC_RECORD_SIZE) {
        LOG(LOG_FAIL, MOD_SESSION, "transfer results: %u records do not fit %zu bytes\n", count, len);
        return -1;
    }
    const uint32_t next_id = get32(data + 8);
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char *p = data + TC_HEADER_SIZE + i * TC_RECORD_SIZE;
        TcResult *r = &out->results[i];
        r->id = get32(p);
        r->state = p[4];
        if (r->id == 0 || r->id >= next_id || r->state > TC_UPLOAD || find(out, r->id) != nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "transfer results: record %u is damaged\n", i);
            memset(out, 0, sizeof *out);
            out->next_id = 1;
            return -1;
        }
        r->transfer.fault_struct.fault_code = static_cast<int32_t>(get32(p + 8));
        r->transfer.start_time = get32(p + 12);
        r->transfer.complete_time = get32(p + 16);
        get_text(r->transfer.command_key, sizeof r->transfer.command_key, p + 20, kKeyWidth);
        get_text(r->transfer.fault_struct.fault_string, sizeof r->transfer.fault_struct.fault_string,
                 p + 20 + kKeyWidth, kFaultWidth);
        out->count = static_cast<int>(i + 1);
    }
    out->next_id = next_id;
    return 0;
}

size_t tc_format(const TcQueue *q, unsigned char *out)
{
    memset(out, 0, TC_FILE_MAX);
    memcpy(out, kMagic, sizeof kMagic);
    out[4] = kVersion;
    const int count = q->count < 0 ? 0 : q->count > TC_MAX_RESULTS ? TC_MAX_RESULTS : q->count;
    put32(out + 8, q->next_id);
    put32(out + 12, static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i) {
        unsigned char *p = out + TC_HEADER_SIZE + static_cast<size_t>(i) * TC_RECORD_SIZE;
        const TcResult &r = q->results[i];
        put32(p, r.id);
        p[4] = static_cast<unsigned char>(r.state);
        put32(p + 8, static_cast<uint32_t>(r.transfer.fault_struct.fault_code));
        put32(p + 12, r.transfer.start_time);
        put32(p + 16, r.transfer.complete_time);
        put_text(p + 20, kKeyWidth, r.transfer.command_key, sizeof r.transfer.command_key);
        put_text(p + 20 + kKeyWidth, kFaultWidth, r.transfer.fault_struct.fault_string,
                 sizeof r.transfer.fault_struct.fault_string);
    }
    return TC_HEADER_SIZE + static_cast<size_t>(count) * TC_RECORD_SIZE;
}

int tc_load(TcQueue *out)
{
    pthread_mutex_lock(&queue_lock);
    const int rc = load_locked(out);
    pthread_mutex_unlock(&queue_lock);
    return rc;
}

int tc_add(int state, const TR_transfer *t, uint32_t *id)
{
    uint32_t added = 0;
    const int rc = update_queue([&](TcQueue *q) {
        if (q->count >= TC_MAX_RESULTS || q->next_id == UINT32_MAX) {
            LOG(LOG_FAIL, MOD_SESSION, "%d transfer results wait for the ACS: no room for more\n", q->count);
            return -1;
        }
        TcResult &r = q->results[q->count++];
        r.id = added = q->next_id++;
        r.state = state;
        r.transfer = *t;
        return 0;
    });
    if (rc == 0)
        *id = added;
    return rc;
}

int tc_finish(uint32_t id, const TR_transfer *t)
{
    return update_queue([&](TcQueue *q) {
        TcResult *r = find(q, id);
        if (r == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "transfer result %u is not queued\n", id);
            return -1;
        }
        r->transfer = *t;
        r->state = TC_DONE;
        return 0;
    });
}

int tc_remove(uint32_t id)
{
    const int rc = update_queue([&](TcQueue *q) {
        TcResult *r = find(q, id);
        if (r == nullptr)
            return 1; // gone already: nothing to store
        memmove(r, r + 1, static_cast<size_t>(q->count - 1 - (r - q->results)) * sizeof *r);
        --q->count;
        return 0;
    });
    return rc == 1 ? 0 : rc;
}

int tc_recover(void)
{
    bool adopted = false;
    const int rc = update_queue([&](TcQueue *q) {
        bool changed = false;
        // A download still stored to be run: its record from a start that
        // was cut off before the stored copy was let go goes, the download
        // runs anew.
        DlConfRecord stored{};
        const bool pending = flag_dl_conf(dl_conf_path) == DL_FLAG_DOWNLOAD &&
                             read_dl_conf(dl_conf_path, &stored) == 0 && stored.flag == DL_FLAG_DOWNLOAD;
        for (int i = 0; i < q->count; ++i) {
            TcResult &r = q->results[i];
            if (r.state == TC_DONE)
                continue;
            changed = true;
            if (pending && r.state == TC_DOWNLOAD && strcmp(r.transfer.command_key, stored.download.command_key) == 0) {
                memmove(&r, &r + 1, static_cast<size_t>(q->count - i - 1) * sizeof r);
                --q->count;
                --i;
                continue;
            }
            LOG(LOG_NOTICE, MOD_SESSION, "transfer %s was cut off: reported as failed\n", r.transfer.command_key);
            mark_interrupted(&r);
        }
        explicit_bzero(&stored, sizeof stored);
        // A result an earlier version stored in the download state record.
        DlConfRecord old{};
        adopted = q->count < TC_MAX_RESULTS && flag_dl_conf(dl_conf_path) == DL_FLAG_TRANSFER &&
                  read_dl_conf(dl_conf_path, &old) == 0 && old.flag == DL_FLAG_TRANSFER;
        if (adopted) {
            TcResult &r = q->results[q->count++];
            r.id = q->next_id++;
            r.state = TC_DONE;
            r.transfer = old.transfer;
            changed = true;
        }
        return changed ? 0 : 1;
    });
    if (rc < 0)
        return -1;
    // Only once the result is in the queue is the old record let go.
    if (adopted && clear_dl_conf(dl_conf_path) != 0)
        return -1;
    return 0;
}
