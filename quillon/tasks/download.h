/* Download tasks: a file transferred during the session that waits to be
 * written to flash, a deferred download, and the resumption of a download
 * kept in the download state record across a restart. */
#ifndef QUILLON_TASKS_DOWNLOAD_H
#define QUILLON_TASKS_DOWNLOAD_H

#include <mxml.h>
#include <stddef.h>
#include <stdint.h>

#include "cpe_task_list.h"
#include "dl_conf.h"

/* 1 while the download in hand was transferred during the session, 0 when
 * it was deferred; set by the Download RPC, read by the task list. */
extern int download_at_once_flag;
/* The file transferred during the session (malloc'ed), its length, and
 * what the device library made of it: 1 firmware image, 2 web content,
 * 3 configuration file, 0 unusable. */
extern char *imageptr;
extern int dl_len;
extern int imagetype;

/* Milliseconds one second of DelaySeconds lasts: 1000; only tests shorten
 * it. */
extern int transfer_second_ms;

/* Sleeps the given DelaySeconds (transfer_second_ms each). */
void transfer_wait(uint32_t seconds);

/* The DownloadResponse's values; a time of 0 is written as the Unknown
 * Time. */
struct DlStatus {
    int status;
    uint32_t start_time;
    uint32_t complete_time;
};

/* The ACS's Download (element: the method element): answers with a
 * DownloadResponse or a fault. A DelaySeconds of at most 200 is waited out
 * here; FileSize <= 99 with DelaySeconds <= 69 transfers at once (written
 * and rebooted after the session; a later one of the same session replaces
 * the image, and the earlier is reported as 9010), anything else is
 * deferred to the end of the session, or stored for the next resumption
 * when DelaySeconds > 200; a deferred download while another waits is
 * refused with 9004. An at-once download's result record is stored (tc_queue)
 * before the answer. 0 when a reply was built, -1 otherwise. */
[[nodiscard]] int process_dl(mxml_node_t *element);

/* Reads the Download's arguments into args (zeroed by the caller); texts
 * are cut to their fields, numbers read as by atoi. */
void get_dl_param(mxml_node_t *element, TR_download *args);

/* Transfers args' file into memory (dev_download_file), noting the start
 * and completion times: the transfer's result code. */
[[nodiscard]] int trf_download(TR_download *args, uint32_t *start_time, uint32_t *complete_time);

/* Builds the response `name` (DownloadResponse, UploadResponse) with
 * Status and the two times into the reply. 0 or -1. */
[[nodiscard]] int gen_transfer_resp(const char *name, const DlStatus *status);

/* Builds the DownloadResponse into the reply. 0 or -1. */
[[nodiscard]] int gen_dl_resp(const DlStatus *status);

/* The fault text of a transfer result into out: the CWMP fault table's,
 * and "File corrupted or otherwise unusable" for 9018. false (logged) for
 * a code without a text. */
[[nodiscard]] bool transfer_fault_string(int code, char *out, size_t size);

/* Sets t's fault to code with its text: 0 and "" for success, "Internal
 * error" for a code the table does not have. */
void set_transfer_fault(TR_transfer *t, int code);

/* Stores t as the outcome of the queued result id, adds "7 TRANSFER
 * COMPLETE" and posts SEM_INFORM: the next session reports it. 0 or -1. */
[[nodiscard]] int report_transfer_result(uint32_t id, const TR_transfer *t);

/* The "trf_download" task; releases its node. 0 (the device reboots) or
 * -1. */
int handle_download(TaskNode *node);

/* Transfers a download and writes it: its result record is stored in
 * progress and the stored arguments let go first, the outcome (the
 * writer's failure as 9002 or its own fault code) stored before the
 * reboot. 0 (the device is rebooting), -3 (the failure is queued for the
 * ACS), 9002 or -1 (nothing reported). */
int handle_download_task(TR_download *args, TaskNode *node);

/* A restored "trf_download" task: 0 when a stored download was resumed
 * (the device is rebooting), -1 otherwise (the caller drops the task). */
int init_download_phase1(TaskNode *node);

/* Once per agent run, after the event loop's second attempt to start a
 * session, while the event loop holds the connection slot (no session
 * runs): resumes a stored download. 0. */
int init_download_phase2(void);

#endif
