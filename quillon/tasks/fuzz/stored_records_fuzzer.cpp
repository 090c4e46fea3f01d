// The readers of what the agent stores across a restart: the download
// state record in the configuration database, the task file and the
// transfer result queue. Input: byte 0 picks the reader:
//   0: the download state record; then the flag text (up to a NUL) and
//      the values of keys 0x300101-0x30010A, each a length byte and that
//      many bytes
//   1: the task file's bytes
//   2: the result queue file's bytes (also checked to read back the same
//      after it is written again)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "agent_conf.h"
#include "cfgdb.h"
#include "cpe_task_list.h"
#include "dl_conf.h"
#include "logger.h"
#include "tc_queue.h"

namespace {

std::string dir;

template <size_t N> void check_text(const char (&field)[N])
{
    if (strnlen(field, N) == N)
        abort();
}

void download_record(const uint8_t *data, size_t size)
{
    const int db = open_cfgdb(nullptr, 0);
    if (db < 0)
        abort();
    size_t at = 0;
    while (at < size && data[at] != 0)
        ++at;
    const std::string flag(reinterpret_cast<const char *>(data), at);
    (void)write_cfgdb(db, CDBID_DL_FLAG, flag.data(), static_cast<int>(flag.size()), CDB_W_NONE);
    at = at < size ? at + 1 : at;
    for (unsigned key = CDBID_DL_FIRST; key <= CDBID_DL_LAST; ++key) {
        if (at >= size) {
            (void)write_cfgdb(db, key, nullptr, 0, CDB_W_RMID);
            continue;
        }
        const size_t len = data[at] + at + 1 <= size ? data[at] : size - at - 1;
        (void)write_cfgdb(db, key, data + at + 1, static_cast<int>(len), CDB_W_NONE);
        at += len + 1;
    }
    (void)close_cfgdb(db);
    const int read_flag = flag_dl_conf(dl_conf_path);
    DlConfRecord r;
    if (read_dl_conf(dl_conf_path, &r) != 0 || r.flag != read_flag)
        abort();
    check_text(r.download.command_key);
    check_text(r.download.file_type);
    check_text(r.download.url);
    check_text(r.download.username);
    check_text(r.download.password);
    check_text(r.download.target_file_name);
    check_text(r.download.success_url);
    check_text(r.download.failure_url);
    check_text(r.transfer.command_key);
    check_text(r.transfer.fault_struct.fault_string);
}

void task_file(const uint8_t *data, size_t size)
{
    FILE *f = fopen(task_conf_path, "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
    const int rc = read_task_from_file();
    if (rc != 0 && rc != 2 && rc != -1)
        abort();
    if (rc != 0 && count_task_list(&cpe_task_list_head) != 0)
        abort();
    (void)destroy_task_list();
}

void queue_file(const uint8_t *data, size_t size)
{
    static TcQueue q, back;
    static unsigned char buf[TC_FILE_MAX];
    if (tc_parse(data, size, &q) != 0)
        return;
    const size_t len = tc_format(&q, buf);
    if (len != size || tc_parse(buf, len, &back) != 0 || back.count != q.count || back.next_id != q.next_id)
        abort();
    for (int i = 0; i < q.count; ++i) {
        check_text(q.results[i].transfer.command_key);
        check_text(q.results[i].transfer.fault_struct.fault_string);
        if (memcmp(&back.results[i], &q.results[i], sizeof q.results[i]) != 0)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    def_level = 0;
    char tmpl[] = "/dev/shm/quillon-stored-XXXXXX";
    char other[] = "/tmp/quillon-stored-XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (made == nullptr)
        made = mkdtemp(other);
    if (made == nullptr)
        abort();
    dir = made;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    setenv("ROUTER_ROOT", dir.c_str(), 1);
    (void)snprintf(task_conf_path, sizeof task_conf_path, "%s/tasklist_conf.conf", dir.c_str());
    (void)snprintf(dl_conf_path, sizeof dl_conf_path, "%s/dl.conf", dir.c_str());
    init_task_list();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2 * TC_FILE_MAX)
        return 0;
    switch (data[0] % 3) {
    case 0:
        download_record(data + 1, size - 1);
        break;
    case 1:
        task_file(data + 1, size - 1);
        break;
    default:
        queue_file(data + 1, size - 1);
        break;
    }
    return 0;
}
