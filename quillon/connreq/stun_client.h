/* The STUN client of TR-111 (thread p_stun). */
#ifndef QUILLON_CONNREQ_STUN_CLIENT_H
#define QUILLON_CONNREQ_STUN_CLIENT_H

#include <pthread.h>

extern pthread_t p_stun; /* written once by init_stun */

/* Starts p_stun (detached). 0 or -1. */
[[nodiscard]] int init_stun(void);

#endif
