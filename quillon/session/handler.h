/* The session handler: one thread per CWMP session that sends the Inform,
 * reads every message of the ACS, has its method processed and queues the
 * reply, sends the agent's own pending requests when the ACS allows it, and
 * ends the session.
 */
#ifndef QUILLON_SESSION_HANDLER_H
#define QUILLON_SESSION_HANDLER_H

#include <pthread.h>

#include "cpe_req_list.h"
#include "qbuf.h"

/* Session state; the session handler thread only. Reset at the start of
 * every session. */
extern int req_num;             /* pending agent requests, counted when needed */
extern CpeRequest *cpereqnode;  /* the request being inserted */
extern Qbuf *rbuf;              /* the message being read (several pieces joined) */
extern Qbuf *sbuf;              /* the buffer being filled for sending */

/* The handler thread of the current session; written by init_handler on
 * the event loop thread. */
extern pthread_t p_handler;

/* Starts p_handler detached. 0 or -1. */
[[nodiscard]] int init_handler(void);

/* The body of p_handler. */
void *handle_recv_data(void *arg);

/* Processes the 200 message held in rbuf and queues the answer. 0, or -1
 * when the session must end. */
[[nodiscard]] int handle_head_method(void);

/* Serialises xmlroot into an empty buffer and queues it for sending (the
 * caller posts SEM_SEND). 0, or -1 when the session must end. */
[[nodiscard]] int save_send_data(void);

/* Queues the closing empty POST (the caller posts SEM_SEND). 0 or -1. */
[[nodiscard]] int save_empty_post(void);

/* Sends one message of pending agent requests, as many as the ACS's
 * MaxEnvelopes allows; the rest go when it has been answered. 0, or -1 when
 * the session must end. */
[[nodiscard]] int handle_hold_req(void);

/* Ends the session: releases its buffers and documents and stops the I/O
 * threads. The handler thread returns right after it. */
void handle_termination(void);

#endif
