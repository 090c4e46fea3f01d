/* Download tasks: a file transferred during the session that waits to be
 * written to flash, a deferred download, and the resumption of a download
 * kept in the download state record across a restart. */
#ifndef QUILLON_TASKS_DOWNLOAD_H
#define QUILLON_TASKS_DOWNLOAD_H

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

/* The "trf_download" task; releases its node. 0 (the device reboots) or
 * -1. */
int handle_download(TaskNode *node);

/* Transfers a download and writes it: 0 (the device is rebooting), -3 (the
 * failure was reported to the ACS), 9002 or -1 (nothing reported). */
int handle_download_task(TR_download *args, TaskNode *node);

/* A restored "trf_download" task: 0 when a stored download was resumed
 * (the device is rebooting), -1 otherwise (the caller drops the task). */
int init_download_phase1(TaskNode *node);

/* Once per agent run, after the event loop's second attempt to start a
 * session: queues a stored TransferComplete or resumes a stored download.
 * 0. */
int init_download_phase2(void);

#endif
