/* The HTTP connection request server (thread p_CRS). */
#ifndef QUILLON_CONNREQ_CONN_REQ_SERVER_H
#define QUILLON_CONNREQ_CONN_REQ_SERVER_H

#include <pthread.h>

extern pthread_t p_CRS; /* written once by init_CRS */

/* Starts p_CRS (detached). 0 or -1. */
[[nodiscard]] int init_CRS(void);

#endif
