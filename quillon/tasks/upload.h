/* The upload task: sends a file named by an Upload request and reports the
 * result with a TransferComplete. */
#ifndef QUILLON_TASKS_UPLOAD_H
#define QUILLON_TASKS_UPLOAD_H

#include "cpe_task_list.h"

/* The "trf_upload" task (argument record TR_upload); releases its node.
 * 0 when the result was queued as a TransferComplete, -1 otherwise. */
int handle_upload(TaskNode *node);

#endif
