// The local change channel and the changed-parameter list.
#include "CLI.h"

#include <cstdlib>
#include <cstring>

#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"

// Sentinel of the circular list; next/prev point to itself when empty.
// Guarded by changed_param_name_list_lock.
ChangedParamNode changed_param_name_list_head;
pthread_mutex_t changed_param_name_list_lock;

// Written once by init_CLI during start-up.
pthread_t p_CLI;

int init_changed_param_name_list(void)
{
    changed_param_name_list_head.next = &changed_param_name_list_head;
    changed_param_name_list_head.prev = &changed_param_name_list_head;
    if (pthread_mutex_init(&changed_param_name_list_lock, nullptr) != 0) {
        LOG(LOG_FAIL, MOD_CLI, "Mutex changed_param_name_list_lock initialization failed.\n");
        return -1;
    }
    return 0;
}

int add_changed_param(const char *path)
{
    int rc = 0;
    pthread_mutex_lock(&changed_param_name_list_lock);
    ChangedParamNode *head = &changed_param_name_list_head;
    for (ChangedParamNode *n = head->next; n != head; n = n->next) {
        if (n->sent == 0 && strncmp(n->name, path, sizeof n->name) == 0) {
            LOG(LOG_TRACE, MOD_CLI, "node %s already exists in changed_param_name_list\n", path);
            pthread_mutex_unlock(&changed_param_name_list_lock);
            return 0;
        }
    }
    auto *node = static_cast<ChangedParamNode *>(calloc(1, sizeof(ChangedParamNode)));
    if (node == nullptr) {
        rc = -1;
    } else {
        copy_field(node->name, sizeof node->name, path);
        node->prev = head->prev;
        node->next = head;
        head->prev->next = node;
        head->prev = node;
    }
    pthread_mutex_unlock(&changed_param_name_list_lock);
    return rc;
}

void flush_changed_param_list(void)
{
    pthread_mutex_lock(&changed_param_name_list_lock);
    ChangedParamNode *head = &changed_param_name_list_head;
    ChangedParamNode *n = head->next;
    while (n != head) {
        ChangedParamNode *next = n->next;
        if (n->sent == 1) {
            n->prev->next = n->next;
            n->next->prev = n->prev;
            free(n);
        }
        n = next;
    }
    pthread_mutex_unlock(&changed_param_name_list_lock);
}

void display_changed_param_name_list(void)
{
    pthread_mutex_lock(&changed_param_name_list_lock);
    int i = 0;
    ChangedParamNode *head = &changed_param_name_list_head;
    for (ChangedParamNode *n = head->next; n != head; n = n->next)
        LOG(LOG_TRACE, MOD_CLI, "node %d is %s\n", i++, n->name);
    pthread_mutex_unlock(&changed_param_name_list_lock);
}

namespace {

// The message queue reader is not part of this build: the thread exists so
// that the process has the shape the other programs expect, and stays idle.
void *func_CLI(void *)
{
    LOG(LOG_TRACE, MOD_CLI, "Thread p_CLI is running.\n");
    LOG(LOG_NOTICE, MOD_CLI, "local change channel is not available in this build\n");
    idle_forever();
}

} // namespace

int init_CLI(void)
{
    return start_thread_logged(&p_CLI, func_CLI, nullptr, "p_CLI", MOD_CLI);
}
