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

#endif
