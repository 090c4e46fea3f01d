// The task list and its file.
#include "cpe_task_list.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "CLI.h"
#include "TRF_param.h"
#include "agent_conf.h"
#include "board.h"
#include "download.h"
#include "event_list.h"
#include "fixed_str.h"
#include "get_param_val.h"
#include "global_res.h"
#include "logger.h"
#include "param_attri.h"
#include "rpc_util.h"
#include "tc_queue.h"
#include "upload.h"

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

bool named(const TaskNode *n, const char *name) { return strcmp(n->name, name) == 0; }

// Links n in before pos (pos may be the sentinel: at the tail).
void link_before(TaskNode *n, TaskNode *pos)
{
    n->next = pos;
    n->prev = pos->prev;
    pos->prev->next = n;
    pos->prev = n;
}

TaskNode *new_task(const char *name, void *param)
{
    auto *n = static_cast<TaskNode *>(calloc(1, sizeof(TaskNode)));
    if (n == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't allocate enough memory for cpe_task_list\n");
        return nullptr;
    }
    (void)copy_field(n->name, sizeof n->name, name);
    n->func_param_struct = param;
    return n;
}

// The bytes of the task file for the list as it stands: empty for an empty
// list.
std::string task_file_image(void)
{
    std::string out;
    if (list_empty())
        return out;
    const int32_t count = count_task_list(&cpe_task_list_head);
    out.append(reinterpret_cast<const char *>(&count), sizeof count);
    for (const TaskNode *n = cpe_task_list_head.next; n != &cpe_task_list_head; n = n->next) {
        char record[TASK_RECORD_SIZE] = {};
        (void)copy_field(record, sizeof n->name, n->name);
        out.append(record, sizeof record);
    }
    return out;
}

// Replaces the task file with the list as it stands; the list is kept.
// 0 or -1.
int save_tasks(void)
{
    std::string image;
    try {
        image = task_file_image();
    } catch (const std::bad_alloc &) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't write the task to file\n");
        return -1;
    }
    if (replace_file(task_conf_path, image.data(), image.size(), 0644) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't write the task to file\n");
        return -1;
    }
    return 0;
}

void empty_task_file(int fd)
{
    if (ftruncate(fd, 0) != 0)
        LOG(LOG_FAIL, MOD_SESSION, "Can't truncate %s\n", task_conf_path);
}

// --- The value-change check --------------------------------------------
//
// The parameters that have an attribute record are watched: at the end of
// every session their values are read and compared with the values seen
// the time before; the ones that changed go to val_changed. A parameter
// seen for the first time only has its value noted.

struct SeenValue {
    char name[256];
    uint64_t digest; // FNV-1a of the value's bytes
};

// Session handler thread (and the main thread at start-up) only.
SeenValue *seen_values;
int seen_count;

uint64_t fnv1a(const void *data, size_t len)
{
    uint64_t h = 14695981039346656037ull;
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// The digest of a parameter's current value; false when it is not a
// readable parameter (gone, an object, write-only) or the device fails.
bool value_digest(const char *path, uint64_t *digest)
{
    char func[TRF_DEV_FUNC_SIZE];
    int locate[TRF_LOCATE_SLOTS];
    char type = 0;
    bool readable = false;
    // Copy what the call needs; the device is called without the lock.
    pthread_mutex_lock(&tree_lock);
    const size_t len = strnlen(path, 256);
    const auto *p = len > 0 && path[len - 1] != '.' ? static_cast<const TRFParam *>(param_search(path)) : nullptr;
    if (p != nullptr && p->rw != 1) {
        readable = true;
        type = p->type;
        (void)copy_field(func, sizeof func, p->dev_func);
        memcpy(locate, p->parent->locate, sizeof locate);
    }
    pthread_mutex_unlock(&tree_lock);
    if (!readable)
        return false;
    const std::unique_ptr<char[]> value(new (std::nothrow) char[BOARD_TEXT_SIZE]());
    if (value == nullptr || call_dev_func(func, BOARD_GET, value.get(), locate) != 0)
        return false;
    const size_t size = type == 's' || type == 'B' ? strnlen(value.get(), BOARD_TEXT_SIZE) : sizeof(int32_t);
    *digest = fnv1a(value.get(), size);
    return true;
}

const SeenValue *find_seen(const char *name)
{
    for (int i = 0; i < seen_count; ++i)
        if (strcmp(seen_values[i].name, name) == 0)
            return &seen_values[i];
    return nullptr;
}

bool watched(const char *name)
{
    return strcmp(name, "InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress") != 0 &&
           strcmp(name, "InternetGatewayDevice.ManagementServer.NATDetected") != 0;
}

// Reads the watched values; report: hands the changed ones to val_changed
// (a result of 2 posts SEM_INFORM). 0, or -1 when val_changed failed.
int check_value_changes(bool report)
{
    int count = 0;
    TR_param_attr *records = nullptr;
    pthread_mutex_lock(&tree_lock);
    const int read = read_attr_conf(ATTR_CONF_RECORDS, &count, &records);
    pthread_mutex_unlock(&tree_lock);
    if (read != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can not read the attri config file\n");
        return 0;
    }
    auto *now = static_cast<SeenValue *>(calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(SeenValue)));
    if (now == nullptr) {
        free(records);
        LOG(LOG_FAIL, MOD_SESSION, "Can not read the attri config file\n");
        return 0;
    }
    // The names of the parameters whose values changed, pointing into now.
    auto *changed = static_cast<const char **>(calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(char *)));
    if (changed == nullptr) {
        free(now);
        free(records);
        LOG(LOG_FAIL, MOD_SESSION, "Can not read the attri config file\n");
        return 0;
    }
    int now_count = 0;
    int changed_count = 0;
    for (int i = 0; i < count; ++i) {
        SeenValue *v = &now[now_count];
        (void)copy_field(v->name, sizeof v->name, records[i].name);
        if (!watched(v->name) || !value_digest(v->name, &v->digest))
            continue;
        const SeenValue *before = find_seen(v->name);
        if (before != nullptr && before->digest != v->digest)
            changed[changed_count++] = v->name;
        ++now_count;
    }
    free(records);
    int rc = 0;
    if (report && changed_count > 0) {
        pthread_mutex_lock(&tree_lock);
        rc = val_changed(changed, changed_count);
        pthread_mutex_unlock(&tree_lock);
        if (rc == 2)
            sem_post(&SEM_INFORM);
    }
    free(changed);
    free(seen_values);
    seen_values = now;
    seen_count = now_count;
    return rc == -1 ? -1 : 0;
}

// Before an upload the attribute file is removed and created anew, empty.
void reset_attri_file(void)
{
    pthread_mutex_lock(&tree_lock);
    if (unlink(attri_conf_path) != 0)
        LOG(LOG_NOTICE, MOD_SESSION, "Can't remove %s\n", attri_conf_path);
    if (init_attr() != 0)
        LOG(LOG_FAIL, MOD_SESSION, "Can't initialize attri.conf file\n");
    pthread_mutex_unlock(&tree_lock);
}

// A device library task function by its lib key's name; null when missing.
board_void_fn task_function(const char *name)
{
    return reinterpret_cast<board_void_fn>(board_symbol(name, MOD_SESSION));
}

// The task function a handler runs; the handler's node is released first.
board_void_fn take_task(TaskNode *node, const char *name)
{
    const board_void_fn fn = task_function(name);
    free_task_node(node);
    return fn;
}

} // namespace

void init_task_list(void)
{
    if (cpe_task_list_head.next != nullptr)
        while (!list_empty())
            free_task_node(cpe_task_list_head.next);
    cpe_task_list_head.next = &cpe_task_list_head;
    cpe_task_list_head.prev = &cpe_task_list_head;
    set_task_queue(add_task_list);
}

int count_task_list(const TaskNode *head)
{
    int n = 0;
    for (const TaskNode *t = head->next; t != nullptr && t != head; t = t->next)
        ++n;
    return n;
}

void free_task_node(TaskNode *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    free(n->func_param_struct);
    free(n);
}

int add_task_list(const char *name, void *param)
{
    if (cpe_task_list_head.next == nullptr)
        init_task_list();
    if (name == nullptr || !is_task_kind(name)) {
        LOG(LOG_FAIL, MOD_SESSION, "%s can't add to tasklist.\n", name != nullptr ? name : "");
        return -1;
    }
    TaskNode *reboot = nullptr;
    TaskNode *upload = nullptr;
    for (TaskNode *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next) {
        if (named(t, name))
            return 0; // one task of each kind
        if (named(t, "dev_reboot"))
            reboot = t;
        else if (named(t, "trf_upload"))
            upload = t;
    }
    const bool download = strcmp(name, "trf_download") == 0;
    if (download && download_at_once_flag == 0 &&
        (param == nullptr || write_dl_conf(dl_conf_path, DL_FLAG_DOWNLOAD, param) != 0)) {
        LOG(LOG_FAIL, MOD_SESSION, "Write dl to dl_conf failed.");
        return -1;
    }
    TaskNode *n = new_task(name, param);
    if (n == nullptr)
        return -1;
    if (strcmp(name, "trf_upload") == 0)
        link_before(n, cpe_task_list_head.next);
    else if (download && download_at_once_flag == 1)
        link_before(n, upload != nullptr ? upload->next : cpe_task_list_head.next);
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
        free_task_node(cpe_task_list_head.next);
    return 0;
}

int write_task_to_file(void)
{
    const bool empty = list_empty();
    const int rc = save_tasks();
    if (!empty)
        (void)destroy_task_list();
    return empty ? -1 : rc;
}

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
    const ssize_t got = read(fd, &count, sizeof count);
    if (got == 0) {
        // A router that never had a task has an empty (just created) file:
        // no task count, and nothing wrong with that.
        LOG(LOG_TRACE, MOD_SESSION, "No unfinished task: %s is empty\n", task_conf_path);
        close(fd);
        return 2;
    }
    if (got != static_cast<ssize_t>(sizeof count)) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't read task num from %s\n", task_conf_path);
        empty_task_file(fd);
        close(fd);
        return 2;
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
        (void)copy_field(name, sizeof name, record); // the name ends within 256 bytes
        TaskNode *n = nullptr;
        if (!is_task_kind(name))
            LOG(LOG_FAIL, MOD_SESSION, "Can't add %s to tasklist\n", name);
        else
            n = new_task(name, nullptr);
        ok = n != nullptr;
        if (ok)
            link_before(n, &cpe_task_list_head);
    }
    if (!ok) {
        (void)destroy_task_list();
        empty_task_file(fd);
    }
    close(fd);
    return ok ? 0 : -1;
}

bool task_list_has(const char *name)
{
    for (const TaskNode *n = cpe_task_list_head.next; n != nullptr && n != &cpe_task_list_head; n = n->next)
        if (named(n, name))
            return true;
    return false;
}

int handle_reboot(TaskNode *node)
{
    const board_void_fn reboot = take_task(node, dev_reboot_func);
    if (reboot == nullptr)
        return -1;
    note_reboot_requested();
    (void)reboot();
    return 0;
}

int handle_factoryreset(TaskNode *node)
{
    const board_void_fn reset = take_task(node, dev_factoryreset_func);
    if (reset == nullptr)
        return -1;
    note_reboot_requested();
    (void)reset();
    if (write_fr_conf(fr_conf_path, 1) != 0)
        return -1;
    // The tasks behind the reset run after the restart.
    (void)write_task_to_file();
    const board_void_fn reboot = task_function(dev_reboot_func);
    if (reboot != nullptr)
        (void)reboot();
    return 0;
}

int handle_diagnostic(TaskNode *node)
{
    const board_void_fn diagnostic = take_task(node, dev_diagnostic_func);
    const int rc = diagnostic != nullptr ? diagnostic() : -1;
    if (add_event("8 DIAGNOSTICS COMPLETE", "") == 0)
        sem_post(&SEM_INFORM);
    else
        LOG(LOG_FAIL, MOD_SESSION, "Add DIAGNOSTICS COMPLETE node in event_list failed\n");
    return diagnostic != nullptr && rc == 0 ? 0 : -1;
}

int exec_task(void)
{
    if (check_value_changes(true) != 0)
        return -1;
    if (list_empty())
        return 1;
    const int count = count_task_list(&cpe_task_list_head);
    for (int i = 0; i < count && !list_empty(); ++i) {
        TaskNode *n = cpe_task_list_head.next;
        int rc = -1;
        if (named(n, "trf_upload")) {
            reset_attri_file();
            (void)handle_upload(n);
            continue;
        }
        if (named(n, "dev_diagnostic"))
            rc = handle_diagnostic(n);
        else if (named(n, "trf_download"))
            rc = handle_download(n);
        else if (named(n, "dev_reboot"))
            rc = handle_reboot(n);
        else if (named(n, "factory_reset"))
            rc = handle_factoryreset(n);
        else
            free_task_node(n); // add_task_list admits no other kind
        if (rc == 0)
            return 0;
    }
    return 0;
}

int init_unfinished_task(void)
{
    // Results cut off by the last stop are settled before any task runs.
    if (tc_recover() != 0)
        LOG(LOG_FAIL, MOD_SESSION, "the transfer results could not be settled\n");
    (void)check_value_changes(false);
    const int rc = read_task_from_file();
    if (rc != 0)
        return rc;
    if (list_empty()) {
        LOG(LOG_TRACE, MOD_SESSION, "The cpe_task_list is NULL\n");
        return 1;
    }
    while (!list_empty()) {
        TaskNode *n = cpe_task_list_head.next;
        if (named(n, "factory_reset")) {
            // On success the reset saves the tasks behind it itself.
            if (handle_factoryreset(n) == 0)
                return 0;
        } else if (named(n, "dev_diagnostic")) {
            if (handle_diagnostic(n) == 0) {
                (void)save_tasks();
                return 0;
            }
        } else if (named(n, "trf_download")) {
            if (init_download_phase1(n) == 0) {
                (void)save_tasks();
                return 0;
            }
            free_task_node(n);
        } else {
            // dev_reboot and trf_upload are not carried out after a restart.
            free_task_node(n);
        }
        // A task that has been handled is taken off the file.
        (void)save_tasks();
    }
    return 0;
}
