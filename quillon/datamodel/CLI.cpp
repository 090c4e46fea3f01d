// The local change channel and the changed-parameter list.
#include "CLI.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TRF_param.h"
#include "cfgdb.h"
#include "event_list.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "param_attri.h"
#include "router_root.h"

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

// Decimal number as atoi reads it (leading blanks, sign, digits; 0 for
// none), but saturating where atoi would overflow.
long read_number(const char *text) { return strtol(text, nullptr, 10); }

int read_int(const char *text)
{
    const long v = read_number(text);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// Value of CDBID_FORCE_NOTIFY; 0 when missing or unreadable.
int force_notify(void)
{
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return 0;
    int flag = 0;
    if (read_cfgdb(h, CDBID_FORCE_NOTIFY, &flag, sizeof flag, CDB_R_ZERO) < 0)
        flag = 0;
    (void)close_cfgdb(h);
    return flag;
}

void post_inform(void)
{
    LOG(LOG_TRACE, MOD_CLI, "post SEM_INFORM: inform at once\n");
    sem_post(&SEM_INFORM);
}

// val_changed for a message: an active change informs at once.
int report_changes(const char *const *paths, int count)
{
    const int rc = val_changed(paths, count);
    if (rc == -1) {
        LOG(LOG_FAIL, MOD_CLI, "call val_changed() failed.\n");
        return -1;
    }
    if (rc == 2)
        post_inform();
    display_changed_param_name_list();
    return 0;
}

// The ManagementServer parameter that mirrors a periodic setting.
int periodic_changed(const char *param)
{
    const char *paths[] = {param};
    return report_changes(paths, 1);
}

// Blank-separated tokens of one message text, in a copy of its own.
struct Tokens {
    char text[CLI_MSG_TEXT_SIZE];
    const char *tok[CLI_MSG_TEXT_SIZE / 2 + 1];
    int count;
};

void split_tokens(const char *text, Tokens *t)
{
    copy_field(t->text, sizeof t->text, text);
    t->count = 0;
    char *save = nullptr;
    for (char *p = strtok_r(t->text, " \t\r\n", &save); p != nullptr; p = strtok_r(nullptr, " \t\r\n", &save))
        t->tok[t->count++] = p;
}

// The commands that take exactly one number.
bool one_number_command(const char *cmd)
{
    return strcmp(cmd, "4") == 0 || strcmp(cmd, "5") == 0 || strcmp(cmd, "8") == 0 || strcmp(cmd, "9") == 0;
}

// Refuses a message that lacks the numbers its command needs or carries
// more entries than the channel holds. 0 when its shape is right.
int check_shape(const Tokens &t)
{
    const char *cmd = t.tok[0];
    const int args = t.count - 1;
    if ((strcmp(cmd, "3") == 0 && args < 4) || (one_number_command(cmd) && args < 1)) {
        LOG(LOG_FAIL, MOD_CLI, "Command %s lacks a number.\n", cmd);
        return -1;
    }
    if (strcmp(cmd, "6") == 0 && args % 2 != 0) {
        LOG(LOG_FAIL, MOD_CLI, "Command 6 needs path and number pairs.\n");
        return -1;
    }
    const int entries = strcmp(cmd, "6") == 0 ? args / 2 : args;
    if ((strcmp(cmd, "2") == 0 || strcmp(cmd, "6") == 0 || strcmp(cmd, "7") == 0) && entries > CLI_MAX_ENTRIES) {
        LOG(LOG_FAIL, MOD_CLI, "Too many entries (%d) in one message.\n", entries);
        return -1;
    }
    return 0;
}

int acl_changed(void)
{
    if (add_event("0 BOOTSTRAP", "") != 0) {
        LOG(LOG_FAIL, MOD_CLI, "Add BOOTSTRAP node in event_list failed\n");
        LOG(LOG_FAIL, MOD_CLI, "call ACL_changed() failed.\n");
        return -1;
    }
    post_inform();
    return 0;
}

int add_objects(const Tokens &t)
{
    for (int i = 1; i + 1 < t.count; i += 2) {
        LOG(LOG_TRACE, MOD_CLI, "name = %s\n", t.tok[i]);
        LOG(LOG_TRACE, MOD_CLI, "instance_num = %d\n", read_int(t.tok[i + 1]));
    }
    for (int i = 1; i + 1 < t.count; i += 2) {
        if (add_multi_obj(t.tok[i], read_int(t.tok[i + 1])) != 0) {
            LOG(LOG_FAIL, MOD_CLI, "Add object %s failed\n", t.tok[i]);
            return -1;
        }
    }
    return 0;
}

int del_objects(const Tokens &t)
{
    for (int i = 1; i < t.count; ++i) {
        if (del_multi_obj(t.tok[i]) != 0) {
            LOG(LOG_FAIL, MOD_CLI, "Del object %s failed\n", t.tok[i]);
            return -1;
        }
    }
    return 0;
}

// Binds the never-accepting TCP socket of the channel; the descriptor, or
// -1 when the socket or the listen fails.
int hold_cli_port(void)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        LOG(LOG_FAIL, MOD_CLI, "Create socket failed.\n");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(CLI_PORT);
    while (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        LOG(LOG_FAIL, MOD_CLI, "Bind sockfd failed.\n");
        sleep(3);
    }
    if (listen(fd, 1) != 0) {
        LOG(LOG_FAIL, MOD_CLI, "Listen sockfd failed.\n");
        close(fd);
        return -1;
    }
    LOG(LOG_TRACE, MOD_CLI, "listen ok.\n");
    return fd;
}

// Receives the next message into msg->mtext (NUL-terminated). A longer
// message is cut rather than left at the head of the queue. 0 or -1.
int read_msg(int msqid, CliMsg *msg)
{
    for (;;) {
        const ssize_t n = msgrcv(msqid, msg, sizeof msg->mtext, 0, MSG_NOERROR);
        if (n >= 0) {
            msg->mtext[n < static_cast<ssize_t>(sizeof msg->mtext) ? n : sizeof msg->mtext - 1] = '\0';
            return 0;
        }
        if (errno != EINTR)
            break;
    }
    const int err = errno;
    msg->mtext[0] = '\0';
    LOG(LOG_FAIL, MOD_CLI, "msgrcv failed.\n");
    errno = err;
    return -1;
}

void *func_CLI(void *)
{
    LOG(LOG_TRACE, MOD_CLI, "Thread p_CLI is running.\n");
    // Held for the agent's life; nothing is ever accepted on it.
    if (hold_cli_port() < 0)
        return nullptr;
    int msqid = -1;
    if (creat_msgq(&msqid) != 0) {
        LOG(LOG_FAIL, MOD_CLI, "Creat message queue failed.\n");
        return nullptr;
    }
    CliMsg msg{};
    for (;;) {
        if (read_msg(msqid, &msg) != 0) {
            const int err = errno;
            LOG(LOG_FAIL, MOD_CLI, "Read message queue failed.\n");
            // A queue removed from outside is made anew; any other failure
            // is not retried at full speed.
            if (!((err == EIDRM || err == EINVAL) && creat_msgq(&msqid) == 0))
                sleep(1);
        }
        LOG(LOG_TRACE, MOD_CLI, "text = %s\n", msg.mtext);
        pthread_mutex_lock(&tree_lock);
        const int rc = process_mq(msg.mtext);
        pthread_mutex_unlock(&tree_lock);
        if (rc == 0)
            LOG(LOG_TRACE, MOD_CLI, "Invoke process_mq() success\n");
        else
            LOG(LOG_FAIL, MOD_CLI, "Invoke process_mq() failed\n");
    }
}

} // namespace

int val_changed(const char *const *paths, int count)
{
    bool passive = false;
    bool active = false;
    for (int i = 0; i < count; ++i) {
        const char *path = paths[i];
        const size_t len = strlen(path);
        auto *param = len > 0 && path[len - 1] != '.' ? static_cast<TRFParam *>(param_search(path)) : nullptr;
        if (param == nullptr) {
            LOG(LOG_FAIL, MOD_CLI, "Not find %s.\n", path);
            return -1;
        }
        if (force_notify() == 1 && param->noti == 0)
            param->noti = 2;
        const int n = param->noti;
        if (n == 0) {
            LOG(LOG_TRACE, MOD_CLI, "Parameter's notification is 0.Agent willnot notify acs.\n");
            continue;
        }
        if (n != 1 && n != 2) {
            LOG(LOG_FAIL, MOD_CLI, "Wrong notification value(%d) of %s\n", n, path);
            continue;
        }
        if (n == 1)
            LOG(LOG_TRACE, MOD_CLI,
                "Parameter's notification is 1. Agent will send this parameter to acs in next inform.\n");
        else
            LOG(LOG_TRACE, MOD_CLI, "Parameter's notification is 2.Agent will send this parameter to acs at once.\n");
        if (add_changed_param(path) != 0) {
            LOG(LOG_FAIL, MOD_CLI, "Invoke add_changed_param(%s) failed.\n", path);
            return -1;
        }
        (n == 2 ? active : passive) = true;
    }
    if (!active && !passive)
        return 0;
    if (add_event("4 VALUE CHANGE", "") != 0) {
        LOG(LOG_FAIL, MOD_CLI, "Add VALUE CHANGED node in event_list failed\n");
        return -1;
    }
    LOG(LOG_TRACE, MOD_CLI, "event 4 VALUE CHANGE added\n");
    return active ? 2 : 1;
}

int add_multi_obj(const char *path, int number)
{
    const size_t len = strlen(path);
    auto *object = len > 0 && path[len - 1] == '.' ? static_cast<TRFObject *>(param_search(path)) : nullptr;
    if (object == nullptr) {
        LOG(LOG_FAIL, MOD_CLI, "search object %s failed\n", path);
        return -1;
    }
    if (add_object_tree(number, object) != 0) {
        LOG(LOG_FAIL, MOD_CLI, "Add obj to parameter tree failed.\n");
        return -1;
    }
    return 0;
}

int del_multi_obj(const char *path)
{
    const size_t len = strlen(path);
    if (len == 0 || path[len - 1] != '.') {
        LOG(LOG_FAIL, MOD_CLI, "object is not a instance of multi object\n");
        return -1;
    }
    auto *instance = static_cast<TRFObject *>(param_search(path));
    // Only a numbered instance may go: the template "0" holds the shape of
    // every later instance.
    if (instance == nullptr || instance->parent == nullptr || read_int(instance->name) <= 0) {
        LOG(LOG_FAIL, MOD_CLI, "search object %s failed\n", path);
        return -1;
    }
    // The parent path: everything up to and with the dot before the last
    // component.
    char parent_path[TRF_PATH_MAX + 1];
    copy_field(parent_path, sizeof parent_path, path);
    parent_path[len - 1] = '\0';
    char *dot = strrchr(parent_path, '.');
    if (dot == nullptr) {
        LOG(LOG_FAIL, MOD_CLI, "object is not a instance of multi object\n");
        return -1;
    }
    dot[1] = '\0';
    auto *parent = static_cast<TRFObject *>(param_search(parent_path));
    if (parent == nullptr || parent != instance->parent) {
        LOG(LOG_FAIL, MOD_CLI, "Search object %s failed\n", parent_path);
        return -1;
    }
    if (del_attri_conf(path, instance) != 0) {
        LOG(LOG_FAIL, MOD_CLI, "Del attri.conf failed.\n");
        return -1;
    }
    del_object(parent, instance);
    return 0;
}

int process_mq(const char *text)
{
    Tokens t{};
    split_tokens(text, &t);
    if (t.count == 0 || strlen(t.tok[0]) != 1 || t.tok[0][0] < '1' || t.tok[0][0] > '9') {
        LOG(LOG_FAIL, MOD_CLI, "Receive wrong MQ string.\n");
        return -1;
    }
    if (check_shape(t) != 0)
        return -1;
    switch (t.tok[0][0]) {
    case '1':
        return acl_changed();
    case '2':
        return report_changes(t.tok + 1, t.count - 1);
    case '3':
        if (set_logger(read_int(t.tok[1]), read_int(t.tok[2]), read_int(t.tok[3]), read_int(t.tok[4])) != 0) {
            LOG(LOG_FAIL, MOD_CLI, "call set_logger() failed.\n");
            return -1;
        }
        LOG(LOG_TRACE, MOD_CLI, "call set_logger() success.\n");
        return 0;
    case '4':
        set_max_try_time(read_int(t.tok[1]));
        return 0;
    case '5':
        set_g_period_iv(read_int(t.tok[1]));
        return periodic_changed("InternetGatewayDevice.ManagementServer.PeriodicInformInterval");
    case '6':
        return add_objects(t);
    case '7':
        return del_objects(t);
    case '8':
        set_g_period_enable(read_int(t.tok[1]));
        return periodic_changed("InternetGatewayDevice.ManagementServer.PeriodicInformEnable");
    default: // '9'
        set_g_period_time(read_number(t.tok[1]));
        set_flag_periodtime_change(1);
        return periodic_changed("InternetGatewayDevice.ManagementServer.PeriodicInformTime");
    }
}

int creat_msgq(int *msqid)
{
    char path[PATH_MAX];
    if (router_path(path, sizeof path, CLI_MSGQ_FILE) != 0) {
        LOG(LOG_FAIL, MOD_CLI, "msgget failed.\n");
        return -1;
    }
    LOG(LOG_TRACE, MOD_CLI, "filenm:%s\n", path);
    const key_t key = ftok(path, CLI_MSGQ_PROJ);
    const int id = key == -1 ? -1 : msgget(key, IPC_CREAT);
    if (id < 0) {
        LOG(LOG_FAIL, MOD_CLI, "msgget failed.\n");
        return -1;
    }
    *msqid = id;
    return 0;
}

int init_CLI(void)
{
    return start_thread_logged(&p_CLI, func_CLI, nullptr, "p_CLI", MOD_CLI);
}
