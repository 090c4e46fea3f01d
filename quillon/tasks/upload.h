/* The Upload RPC and the upload task: sends a file named by an Upload
 * request and reports the result with a TransferComplete. */
#ifndef QUILLON_TASKS_UPLOAD_H
#define QUILLON_TASKS_UPLOAD_H

#include <mxml.h>
#include <stdint.h>

#include "cpe_task_list.h"
#include "dl_conf.h"

/* The ACS's Upload: waits DelaySeconds, stores the upload's result record
 * (in progress, tc_queue), answers with an UploadResponse of Status 1 and
 * queues "trf_upload". A second Upload in one session, or one whose record
 * cannot be stored, gets fault 9004. 0 when a reply was built, -1
 * otherwise. */
[[nodiscard]] int process_ul(mxml_node_t *element);

/* Reads the Upload's arguments into args (zeroed by the caller). An empty
 * CommandKey, Username or Password leaves its field empty; an empty
 * FileType, URL or DelaySeconds ends the reading there. */
void get_ul_param(mxml_node_t *element, TR_upload *args);

/* Sends the file (dev_upload), noting the start and completion times: the
 * transfer's result code. */
[[nodiscard]] int trf_upload(const TR_upload *args, uint32_t *start_time, uint32_t *complete_time);

/* Builds the UploadResponse (Status 1, both times the Unknown Time) into
 * the reply. 0 or
 * -1. */
[[nodiscard]] int gen_ul_resp(void);

/* The "trf_upload" task (argument record TR_upload); releases its node.
 * 0 when the result was stored for a TransferComplete, -1 otherwise. */
int handle_upload(TaskNode *node);

#endif
