/* TransferComplete: the agent's report of a finished Download or Upload,
 * sent from the pending request list, and the ACS's answer to it. */
#ifndef QUILLON_TASKS_TRANSFERCOMPLETE_H
#define QUILLON_TASKS_TRANSFERCOMPLETE_H

#include <mxml.h>

#include "dl_conf.h"

/* The cwmp:ID of a TransferComplete request, which the ACS echoes. */
#define TRANSFER_COMPLETE_ID "transfercomplete"

/* Appends a TransferComplete envelope for record to the reply document
 * xmlroot, its header carrying the cwmp:ID "transfercomplete". 0 or -1. */
[[nodiscard]] int gen_tran_comp_method(const TR_transfer *record);

/* The ACS's TransferCompleteResponse: when its cwmp:ID is
 * "transfercomplete", the oldest TransferComplete sent is deleted with its
 * stored result (0, also when none is pending); any other ID leaves it
 * queued and gives -1. */
[[nodiscard]] int process_tran_comp_resp(mxml_node_t *method);

/* Session handler thread, when a session starts: every finished result of
 * the transfer result queue not yet in the pending request list goes there
 * as a TransferComplete, with the event "7 TRANSFER COMPLETE". 0 or -1. */
int load_transfer_results(void);

#endif
