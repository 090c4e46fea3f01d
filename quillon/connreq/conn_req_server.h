/* The HTTP connection request server (thread p_CRS): the ACS asks for a
 * session with an HTTP GET of /0 on the connection request port, answered
 * with Digest authentication (realm "DigAuth", MD5, qop "auth").
 */
#ifndef QUILLON_CONNREQ_CONN_REQ_SERVER_H
#define QUILLON_CONNREQ_CONN_REQ_SERVER_H

#include <pthread.h>
#include <stddef.h>

extern pthread_t p_CRS; /* written once by init_CRS */

/* Size of the current nonce, with its NUL. */
#define CRS_NONCE_SIZE 64
/* Most bytes read from one request. */
#define CRS_REQUEST_MAX 1024
/* Seconds a client may take to send its request. */
#define CRS_READ_TIMEOUT 5

/* State of the server, used by the p_CRS thread only: the nonce of the last
 * challenge ("" before the first) and the failed requests since the last
 * challenge or success (0 or 1). */
extern char crs_nonce[CRS_NONCE_SIZE];
extern int crs_fail_count;

/* One connection request as read from the wire: the request line and the
 * Digest values of its Authorization header. */
#define CRS_VALUE_SIZE 257
struct ConnReq {
    char method[10];
    char path[64];
    int has_auth; /* 1: an Authorization header was found */
    char username[CRS_VALUE_SIZE];
    char realm[CRS_VALUE_SIZE];
    char qop[CRS_VALUE_SIZE];
    char algorithm[CRS_VALUE_SIZE];
    char uri[CRS_VALUE_SIZE];
    char nonce[CRS_VALUE_SIZE];
    char nc[CRS_VALUE_SIZE];
    char cnonce[CRS_VALUE_SIZE];
    char response[CRS_VALUE_SIZE];
};

/* Connection request parser: the request line (method GET, path /0) and
 * the Digest Authorization header of the len bytes at text (read up to the
 * first NUL). 0 with *req filled (has_auth 0 without the header), -1 for a
 * request that is to be closed unanswered. */
[[nodiscard]] int parse_conn_req(const char *text, size_t len, ConnReq *req);

/* Serves one accepted connection: 0 authenticated and answered 200, 1 not
 * authenticated (answered 401 or not at all), -1 error, nothing answered. */
[[nodiscard]] int verify_conn_req(int sock);

/* Starts p_CRS (detached). 0 or -1. */
[[nodiscard]] int init_CRS(void);

/* Closes the listening socket (orderly stop of the agent). */
void close_crs_socket(void);

#endif
