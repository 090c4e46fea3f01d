// The task list and its file.
#include "cpe_task_list.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "TRF_param.h"
#include "agent_conf.h"
#include "board.h"
#include "event.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"

// Sentinel; see cpe_task_list.h for who may touch the list.
TaskNode cpe_task_list_head;

namespace {

constexpr const char *kTaskKinds[] = {"dev_reboot", "factory_reset", "dev_diagnostic", "trf_download", "trf_upload"};

bool is_task_kind(const char *name)
{
    for (const char *k : kTaskKinds)
        if (strcmp(name, k) == 0)
            return true;
    return false;
}

bool list_empty() { return cpe_task_list_head.next == &cpe_task_list_head || cpe_task_list_head.next == nullptr; }

void unlink_task(TaskNode *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
}

void free_task(TaskNode *n)
{
    unlink_task(n);
    free(n->func_param_struct);
    free(n);
}

int append_task(const char *name)
{
    auto *n = static_cast<TaskNode *>(calloc(1, sizeof(TaskNode)));
    if (n == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't allocate enough memory for cpe_task_list\n");
        return -1;
    }
    copy_field(n->name, sizeof n->name, name);
    n->next = &cpe_task_list_head;
    n->prev = cpe_task_list_head.prev;
    cpe_task_list_head.prev->next = n;
    cpe_task_list_head.prev = n;
    return 0;
}

// Links n in before pos (pos may be the sentinel: at the tail).
void link_before(TaskNode *n, TaskNode *pos)
{
    n->next = pos;
    n->prev = pos->prev;
    pos->prev->next = n;
    pos->prev = n;
}

bool write_exact(int fd, const void *data, size_t size)
{
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

// Writes the task file from the list: the count, then one record per task.
// release: the nodes are freed as they are written (the device reboots
// next); otherwise they stay in the list. 0 or -1 (the file is then empty).
int save_tasks(bool release)
{
    const int fd = open(task_conf_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't open %s\n", task_conf_path);
        destroy_task_list();
        return -1;
    }
    if (list_empty()) {
        close(fd);
        return -1;
    }
    const int32_t count = count_task_list(&cpe_task_list_head);
    bool ok = write_exact(fd, &count, sizeof count);
    if (!ok)
        LOG(LOG_FAIL, MOD_SESSION, "Can't write the task num to file\n");
    TaskNode *n = cpe_task_list_head.next;
    while (ok && n != &cpe_task_list_head) {
        TaskNode *next = n->next;
        char record[TASK_RECORD_SIZE] = {};
        copy_field(record, sizeof n->name, n->name);
        ok = write_exact(fd, record, sizeof record);
        if (!ok)
            LOG(LOG_FAIL, MOD_SESSION, "Can't write the task to file\n");
        else if (release)
            free_task(n);
        n = next;
    }
    if (!ok) {
        if (ftruncate(fd, 0) != 0)
            LOG(LOG_FAIL, MOD_SESSION, "Can't truncate %s\n", task_conf_path);
        destroy_task_list();
    }
    close(fd);
    return ok ? 0 : -1;
}

} // namespace

void init_task_list(void)
{
    cpe_task_list_head.next = &cpe_task_list_head;
    cpe_task_list_head.prev = &cpe_task_list_head;
}

int count_task_list(const TaskNode *head)
{
    int n = 0;
    for (const TaskNode *t = head->next; t != nullptr && t != head; t = t->next)
        ++n;
    return n;
}

int add_task_list(const char *name, void *param)
{
    if (cpe_task_list_head.next == nullptr)
        init_task_list();
    // A download needs its arguments kept in the download state record
    // first; that path belongs to the Download RPC and is not taken here.
    if (name == nullptr || !is_task_kind(name) || strcmp(name, "trf_download") == 0) {
        LOG(LOG_FAIL, MOD_SESSION, "%s can't add to tasklist.\n", name != nullptr ? name : "");
        return -1;
    }
    TaskNode *reboot = nullptr;
    for (TaskNode *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next) {
        if (strcmp(t->name, name) == 0)
            return 0; // one task of each kind
        if (strcmp(t->name, "dev_reboot") == 0)
            reboot = t;
    }
    auto *n = static_cast<TaskNode *>(calloc(1, sizeof(TaskNode)));
    if (n == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't allocate enough memory for cpe_task_list\n");
        return -1;
    }
    copy_field(n->name, sizeof n->name, name);
    n->func_param_struct = param;
    if (strcmp(name, "trf_upload") == 0)
        link_before(n, cpe_task_list_head.next);
    else if (strcmp(name, "dev_reboot") != 0 && reboot != nullptr)
        link_before(n, reboot);
    else
        link_before(n, &cpe_task_list_head);
    return 0;
}

int destroy_task_list(void)
{
    if (list_empty()) {
        init_task_list();
        LOG(LOG_TRACE, MOD_SESSION, "tasklist is empty\n");
        return -1;
    }
    while (!list_empty())
        free_task(cpe_task_list_head.next);
    return 0;
}

int write_task_to_file(void) { return save_tasks(true); }

int read_task_from_file(void)
{
    init_task_list();
    int fd = open(task_conf_path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fd = open(task_conf_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't open %s\n", task_conf_path);
        return -1;
    }
    int32_t count = 0;
    if (read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't read task num from %s\n", task_conf_path);
        const int rc = ftruncate(fd, 0);
        close(fd);
        return rc == 0 ? 2 : -1;
    }
    bool ok = true;
    for (int32_t i = 0; ok && i < count; ++i) {
        char record[TASK_RECORD_SIZE];
        if (read(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
            LOG(LOG_FAIL, MOD_SESSION, "Can't read task from file\n");
            ok = false;
            break;
        }
        char name[256];
        copy_field(name, sizeof name, record); // the name ends within 256 bytes
        if (!is_task_kind(name)) {
            LOG(LOG_FAIL, MOD_SESSION, "Can't add %s to tasklist\n", name);
            ok = false;
        } else {
            ok = append_task(name) == 0;
        }
    }
    if (!ok) {
        destroy_task_list();
        if (ftruncate(fd, 0) != 0)
            LOG(LOG_FAIL, MOD_SESSION, "Can't truncate %s\n", task_conf_path);
    }
    close(fd);
    return ok ? 0 : -1;
}

int handle_diagnostic(TaskNode *node)
{
    auto fn = reinterpret_cast<board_void_fn>(board_symbol(dev_diagnostic_func, MOD_SESSION));
    free_task(node);
    const int rc = fn != nullptr ? fn() : -1;
    if (add_event("8 DIAGNOSTICS COMPLETE", "") == 0)
        sem_post(&SEM_INFORM);
    return fn != nullptr && rc == 0 ? 0 : -1;
}

int handle_factoryreset(TaskNode *node)
{
    auto reset = reinterpret_cast<board_void_fn>(board_symbol(dev_factoryreset_func, MOD_SESSION));
    free_task(node);
    if (reset == nullptr)
        return -1;
    (void)reset();
    if (write_fr_conf(fr_conf_path, 1) != 0)
        return -1;
    (void)write_task_to_file();
    auto reboot = reinterpret_cast<board_void_fn>(board_symbol(dev_reboot_func, MOD_SESSION));
    if (reboot != nullptr)
        (void)reboot();
    return 0;
}

int init_download_phase1(TaskNode *node)
{
    (void)node;
    // Resuming a stored download needs the transfer client, which is not
    // part of this build; the caller drops the task.
    LOG(LOG_NOTICE, MOD_SESSION, "resuming a download is not available in this build\n");
    return -1;
}

int init_unfinished_task(void)
{
    const int rc = read_task_from_file();
    if (rc != 0)
        return rc;
    if (list_empty()) {
        LOG(LOG_TRACE, MOD_SESSION, "The cpe_task_list is NULL\n");
        return 1;
    }
    while (!list_empty()) {
        TaskNode *n = cpe_task_list_head.next;
        if (strcmp(n->name, "dev_diagnostic") == 0) {
            if (handle_diagnostic(n) == 0)
                return 0;
        } else if (strcmp(n->name, "trf_download") == 0) {
            if (init_download_phase1(n) == 0)
                return 0;
            free_task(n);
        } else if (strcmp(n->name, "factory_reset") == 0) {
            if (handle_factoryreset(n) == 0)
                return 0;
        } else {
            // dev_reboot, trf_upload: dropped; the file keeps the rest.
            free_task(n);
            (void)save_tasks(false);
        }
    }
    return 0;
}
