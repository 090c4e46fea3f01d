/* The task list: work queued by the RPCs that runs after the session, and
 * its file tasklist_conf.conf, which carries task names across a reboot.
 */
#ifndef QUILLON_TASKS_CPE_TASK_LIST_H
#define QUILLON_TASKS_CPE_TASK_LIST_H

/* One task; nodes form a circular doubly linked list around the sentinel
 * cpe_task_list_head. */
struct TaskNode {
    char name[256];          /* one of the five task kinds */
    void *func_param_struct; /* argument record (malloc), owned; may be null */
    TaskNode *next;
    TaskNode *prev;
};

/* No lock: used by the session handler thread, and by the main thread
 * before the first session. */
extern TaskNode cpe_task_list_head;

/* Size of one record of the task file: the name and 12 zero bytes. */
#define TASK_RECORD_SIZE 268

void init_task_list(void);
/* Queues a task: "dev_reboot" at the tail; "dev_diagnostic" and
 * "factory_reset" right before the "dev_reboot" node (else at the tail);
 * "trf_upload" at the head. A kind already queued changes nothing and
 * succeeds (the caller then keeps param). On success the node owns param
 * (malloc'ed, may be null). 0 or -1 (unknown kind, no memory). */
[[nodiscard]] int add_task_list(const char *name, void *param);
[[nodiscard]] int count_task_list(const TaskNode *head);
/* Frees every node; -1 when the list was already empty. */
int destroy_task_list(void);
/* Saves the list to the task file and releases it. 0 or -1. */
int write_task_to_file(void);
/* Loads the task names from the task file: 0, 2 (no count could be read;
 * the file was emptied) or -1. */
[[nodiscard]] int read_task_from_file(void);
/* Restores and runs the tasks saved before the last reboot: 0, 1 (the file
 * held no task), 2 (as read_task_from_file) or -1. */
[[nodiscard]] int init_unfinished_task(void);

/* Handlers of restored tasks; each releases its node. 0 or -1. */
int handle_diagnostic(TaskNode *node);
int handle_factoryreset(TaskNode *node);
int init_download_phase1(TaskNode *node);

#endif
