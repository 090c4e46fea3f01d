/* The local change channel: the changed-parameter list that the next Inform
 * carries, and the thread p_CLI through which other programs on the device
 * report their changes.
 */
#ifndef QUILLON_DATAMODEL_CLI_H
#define QUILLON_DATAMODEL_CLI_H

#include <pthread.h>

/* One changed parameter; nodes form a circular doubly linked list around
 * the sentinel changed_param_name_list_head. */
struct ChangedParamNode {
    char name[256]; /* full parameter path */
    int sent;       /* 0 waiting, 1 carried by the Inform in flight */
    ChangedParamNode *prev;
    ChangedParamNode *next;
};

/* Guarded by changed_param_name_list_lock. */
extern ChangedParamNode changed_param_name_list_head;
extern pthread_mutex_t changed_param_name_list_lock;

/* The thread reading the local change channel. */
extern pthread_t p_CLI;

/* Empties the list and creates its mutex. 0 or -1. */
[[nodiscard]] int init_changed_param_name_list(void);

/* Starts p_CLI (detached). 0 or -1. */
[[nodiscard]] int init_CLI(void);

/* Appends a waiting node for path unless one exists. 0 or -1. */
[[nodiscard]] int add_changed_param(const char *path);

/* Removes every node marked sent. */
void flush_changed_param_list(void);

/* Logs every node. */
void display_changed_param_name_list(void);

/* --- The change channel: a System V message queue read by p_CLI. */

/* The file whose ftok key (project id 0xff) names the queue; below
 * ROUTER_ROOT, independent of the configuration directory option. */
#define CLI_MSGQ_FILE "/etc/Quillon/conf/param.xml"
#define CLI_MSGQ_PROJ 0xff
/* The TCP port p_CLI holds (it listens and never accepts). */
#define CLI_PORT 1234
/* Text of one message, with its NUL. */
#define CLI_MSG_TEXT_SIZE 256
/* The most paths (or path/number pairs) one message may carry. */
#define CLI_MAX_ENTRIES 100

/* One message: any type, then NUL-terminated text. */
struct CliMsg {
    long mtype;
    char mtext[CLI_MSG_TEXT_SIZE];
};

/* Configuration key: 1 makes every reported parameter with notification 0
 * active (int, 0 when missing). */
#define CDBID_FORCE_NOTIFY 0x300052u

/* Files the changes of count paths: by each parameter's notification into
 * the changed-parameter list and the event "4 VALUE CHANGE". -1 on failure
 * (an unknown path stops at once), else the highest notification class
 * met: 2 active, 1 passive, 0 none. The caller posts SEM_INFORM on 2.
 * Call with tree_lock held. */
[[nodiscard]] int val_changed(const char *const *paths, int count);

/* Handles one message text (cut to CLI_MSG_TEXT_SIZE - 1 characters).
 * Call with tree_lock held. 0, or -1 for a wrong or failed message. */
[[nodiscard]] int process_mq(const char *text);

/* Creates instance `number` under the multi-instance object at `path` in
 * the tree only (the device made it already). 0 or -1. Under tree_lock. */
[[nodiscard]] int add_multi_obj(const char *path, int number);

/* Removes the instance at `path` (ending in ".") from the tree and its
 * records from attri.conf. 0 or -1. Under tree_lock. */
[[nodiscard]] int del_multi_obj(const char *path);

/* Creates or opens the queue; its id into *msqid. 0 or -1. */
[[nodiscard]] int creat_msgq(int *msqid);

#endif
