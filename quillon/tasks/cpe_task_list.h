/* The task list: work queued by the RPCs that runs after the session, and
 * its file tasklist_conf.conf, which carries task names across a reboot.
 *
 * The file (host byte order): a signed 32-bit count, then one 268-byte
 * record per task: the name, NUL-terminated, in 256 bytes, and 12 zero
 * bytes. An empty list is a file of length 0. The file is always replaced
 * whole (temporary file, fsync, rename), so a crash or a power cut leaves
 * the old list or the new one.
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

/* Empties the list (nodes left from an earlier session are freed) and
 * registers add_task_list as the queue of the parameter RPCs
 * (set_task_queue); the task file is not touched. */
void init_task_list(void);

/* Queues a task:
 *   "dev_reboot" at the tail;
 *   "dev_diagnostic" and "factory_reset" right before the "dev_reboot"
 *   node, else at the tail;
 *   "trf_upload" at the head;
 *   "trf_download" transferred during the session (download_at_once_flag
 *   1) right after the "trf_upload" node, else at the head;
 *   "trf_download" deferred: its TR_download is first stored as a pending
 *   download (refused when that fails), then the node goes before the
 *   "dev_reboot" node, else at the tail.
 * A kind already queued changes nothing and succeeds (the caller then keeps
 * param). On success the node owns param (malloc'ed, may be null). 0 or -1
 * (unknown kind, no memory, download not stored). */
[[nodiscard]] int add_task_list(const char *name, void *param);
[[nodiscard]] int count_task_list(const TaskNode *head);

/* True when a task of that kind is queued. */
[[nodiscard]] bool task_list_has(const char *name);

/* Unlinks a node and frees it with its argument record. */
void free_task_node(TaskNode *node);

/* Frees every node; -1 when the list was already empty. */
int destroy_task_list(void);

/* Saves the list to the task file and releases it. 0; -1 when the list was
 * empty (the file is then of length 0) or the file cannot be written (the
 * list is released all the same). */
int write_task_to_file(void);

/* Loads the task names from the task file (created empty when missing):
 * 0, 2 (no count could be read; the file was emptied) or -1 (a short
 * record or a foreign name: the file was emptied). */
[[nodiscard]] int read_task_from_file(void);

/* Settles the transfer results (tc_recover), then restores and runs the
 * tasks saved before the last reboot: 0, 1 (the file
 * held no task), 2 (as read_task_from_file) or -1. Each task handled is
 * taken off the file. Also records the values of the parameters the
 * value-change check watches. */
[[nodiscard]] int init_unfinished_task(void);

/* Runs the tasks queued during the session, after the value-change check
 * over the parameters with stored attributes: 1 when the list was empty,
 * 0 after running tasks (also when a task ended the run), -1 when the
 * value-change check failed (no task runs). Session handler thread, at the
 * end of a session. */
int exec_task(void);

/* Task handlers; each releases its node. 0 when the task ran (for reboot,
 * factory reset and a deferred download: the device is rebooting), -1
 * otherwise. */
int handle_reboot(TaskNode *node);
int handle_factoryreset(TaskNode *node);
/* 0 when the device library's diagnostic ran and returned 0; adds
 * "8 DIAGNOSTICS COMPLETE" and posts SEM_INFORM in every case. */
int handle_diagnostic(TaskNode *node);

#endif
