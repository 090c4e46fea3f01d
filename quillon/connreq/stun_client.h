/* The STUN client of TR-111 (thread p_stun): classic STUN (RFC 3489)
 * Binding Requests carrying CONNECTION-REQUEST-BINDING keep a UDP binding
 * open towards a STUN server; the public address learnt from the answers is
 * stored in stun.conf and reported to the ACS as a value change. The same
 * socket receives UDP connection requests (udp.h).
 */
#ifndef QUILLON_CONNREQ_STUN_CLIENT_H
#define QUILLON_CONNREQ_STUN_CLIENT_H

#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "stun_conf.h"

extern pthread_t p_stun; /* written once by init_stun */

#define STUN_HEADER_SIZE 20
#define STUN_ID_SIZE 16
/* Most bytes read from one datagram. */
#define STUN_MSG_MAX 2048

/* Message and attribute types. */
#define STUN_BINDING_REQUEST 0x0001
#define STUN_BINDING_RESPONSE 0x0101
#define STUN_BINDING_ERROR 0x0111
#define STUN_MAPPED_ADDRESS 0x0001
#define STUN_SOURCE_ADDRESS 0x0004
#define STUN_CHANGED_ADDRESS 0x0005
#define STUN_USERNAME 0x0006
#define STUN_MESSAGE_INTEGRITY 0x0008
#define STUN_ERROR_CODE 0x0009
#define STUN_UNKNOWN_ATTRIBUTES 0x000A
#define STUN_REFLECTED_FROM 0x000B
#define STUN_CONNECTION_REQUEST_BINDING 0xC001
#define STUN_BINDING_CHANGE 0xC002

/* The value of CONNECTION-REQUEST-BINDING: 20 bytes, no NUL. */
#define STUN_CRB_VALUE "dslforum.org/TR-111 "

/* One IPv4 address attribute; present 0 when the message had none. */
struct StunAddr {
    int present;
    uint16_t port;  /* host order */
    uint32_t addr;  /* host order */
};

/* A parsed STUN message. */
struct StunMsg {
    uint16_t type;
    unsigned char id[STUN_ID_SIZE];
    StunAddr mapped;
    StunAddr source;
    StunAddr changed;
    StunAddr reflected;
    int has_integrity;
    int error_class;   /* of ERROR-CODE; 0 without one */
    int error_number;
    int unknown_count; /* entries of UNKNOWN-ATTRIBUTES */
};

/* The client's flags and the transaction ID of the last request sent. */
struct StunState {
    int binding_change; /* 1: the next requests carry BINDING-CHANGE */
    int use_username;   /* starts 1 */
    int use_integrity;  /* set for good by a 401 or 432 error answer */
    int server_busy;    /* 1: the last answer was a 5xx error; the pause
                           before the next request is 5 s longer */
    unsigned char last_id[STUN_ID_SIZE];
};

/* Longest back-off after a failed round, seconds. */
#define STUN_BACKOFF_MAX 3600

/* The back-off after the failures-th failed round in a row (from 1): first
 * seconds (stun.conf line 13) doubled for each further failure, never more
 * than STUN_BACKOFF_MAX nor less than 0. */
[[nodiscard]] int stun_backoff(int first, int failures);

/* Flags as the thread starts. */
void init_stun_state(StunState *st);

/* Builds a Binding Request with a fresh transaction ID from the system's
 * random source (kept in st->last_id) into out (size bytes): its length,
 * or -1. */
[[nodiscard]] int build_binding_request(StunState *st, const StunConf *conf, unsigned char *out, size_t size);

/* 1: a UDP connection request (first byte a letter) that was accepted;
 * 0: a STUN message parsed into *result; -1: neither. */
[[nodiscard]] int parse_msg(const unsigned char *message, size_t length, StunMsg *result);

/* The STUN part of parse_msg, for a message known not to be a UDP
 * connection request: 0 or -1. */
[[nodiscard]] int parse_stun_msg(const unsigned char *message, size_t length, StunMsg *result);

/* Acts on a parsed answer: 0 binding confirmed, 1 send a new request, -1
 * ignore it. local is the socket's own address; conf the settings in use
 * (password for MESSAGE-INTEGRITY). */
[[nodiscard]] int handle_stun_response(StunState *st, const StunMsg *msg, const unsigned char *raw, size_t length,
                                       const sockaddr_in *local, const StunConf *conf);

/* Stores the public address and NAT state and reports a change of either.
 * The report goes out at once when line 2's seconds have passed since the
 * previous one; otherwise it is held back (no wait here) until
 * send_due_stun_report sends it. 1 the address changed, 0 it did not, -1
 * failure. p_stun only, as the two below. */
[[nodiscard]] int set_stun_value(const StunAddr *mapped, const StunConf *conf, int nat_detected);

/* Milliseconds until the held-back report is due (0: due now), or -1 when
 * none is held back. */
[[nodiscard]] int stun_report_wait(void);

/* Sends the held-back report once it is due: 0 (sent, or nothing due) or
 * -1 (the value-change check failed; the report is dropped). */
[[nodiscard]] int send_due_stun_report(void);

/* 0 when the last 20 bytes of the message are the HMAC-SHA1, keyed with
 * password, of the message without its last 24 bytes. */
[[nodiscard]] int check_HMAC_from_server(const unsigned char *message, size_t length, const char *password);

/* Starts p_stun (detached). 0 or -1. */
[[nodiscard]] int init_stun(void);

#endif
