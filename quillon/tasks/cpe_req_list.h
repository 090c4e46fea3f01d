/* The agent's own pending requests to the ACS (in practice
 * TransferCompletes, one for each result of the transfer result queue),
 * waiting until the session handler may send them.
 */
#ifndef QUILLON_TASKS_CPE_REQ_LIST_H
#define QUILLON_TASKS_CPE_REQ_LIST_H

#include <mxml.h>
#include <stdint.h>

#include "dl_conf.h"

/* One request; nodes form a circular doubly linked list around the
 * sentinel cpe_req_list_head, in insertion order. */
struct CpeRequest {
    int retry_count;
    int sent;       /* 1 once put into a message of this session and not yet
                       answered; such a request is not sent again before the
                       next session or a retry fault */
    char name[256]; /* the CWMP method, "TransferComplete" */
    void *data;     /* arguments, allocated with malloc, owned by the node */
    uint32_t result_id; /* TransferComplete: its record in the transfer
                           result queue (tc_queue.h); 0 none */
    CpeRequest *next;
    CpeRequest *prev;
};

/* No lock: used by the session handler thread, and by the main thread
 * before any session starts. */
extern CpeRequest cpe_req_list_head;

/* Empty list. 0. */
int init_request(void);
/* Appends a request that takes ownership of data, unless one with this
 * name exists (the caller then keeps data). 0 or -1. */
[[nodiscard]] int add_req(const char *name, void *data);
/* Appends the TransferComplete of the queued result id (t: malloc'ed,
 * owned by the node on success), unless one for id is queued already (the
 * caller then keeps t: 1). 0, 1 or -1. */
[[nodiscard]] int add_transfer_req(TR_transfer *t, uint32_t id);
/* Number of requests. */
[[nodiscard]] int count_req_list(const CpeRequest *head);
/* Number of requests not yet sent in this session. */
[[nodiscard]] int count_unsent_req(void);
/* The first request not yet sent in this session, or nullptr. */
[[nodiscard]] CpeRequest *first_unsent_req(void);
/* A new session: every request may be sent again. */
void req_list_new_session(void);
/* First request with this name, or nullptr. */
[[nodiscard]] CpeRequest *search_req_node(const char *name);
/* Adds the request's message to the reply document: the TransferComplete
 * request for "TransferComplete", nothing for any other name (0). 0 or -1. */
[[nodiscard]] int insert_request(CpeRequest *request, mxml_node_t *document);
/* Unlinks the request and frees its data and the node; a TransferComplete
 * takes its result out of the transfer result queue (answered, refused or
 * given up), and the last one takes the "7 TRANSFER COMPLETE" event. */
void del_req(CpeRequest *request);

#endif
