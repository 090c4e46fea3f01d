/* UDP connection requests (TR-111): a datagram in the form of an HTTP GET
 * whose path carries ts, id, un, cn and sig, the last an HMAC-SHA1 over
 * ts + id + un + cn keyed with the connection request password. It arrives
 * on the STUN client's socket and is never answered.
 */
#ifndef QUILLON_CONNREQ_UDP_H
#define QUILLON_CONNREQ_UDP_H

#include <stddef.h>

/* Longest first line taken from a datagram, and the path limit. */
#define UDP_LINE_MAX 400
#define UDP_PATH_MAX 200

/* The values of one request's path, each with its NUL. */
struct UdpReq {
    char ts[20];
    char id[12];
    char un[32];
    char cn[52];
    char sig[41];
};

/* Replay state, kept for the agent's life: the ts and id of the last
 * accepted request ("" and 0 at start), both canonical decimals. Used by
 * the p_stun thread only. */
extern char udp_last_ts[20];
extern long long udp_last_id;

/* The request line: method "GET" and a path (the second word) shorter than
 * UDP_PATH_MAX characters, copied into path (path_size bytes). 0 or -1. */
[[nodiscard]] int check_http_header(const char *first_line, char *path, size_t path_size);

/* Splits path at "?ts=", "&id=", "&un=", "&cn=", "&sig=" (in this order,
 * each value running to the next marker, sig to the end) and forms the
 * signed text ts + id + un + cn in signed_text (size bytes). A missing
 * marker or a value beyond its field refuses the path. 0 or -1. */
[[nodiscard]] int paser_oui_path(const char *path, UdpReq *req, char *signed_text, size_t size);

/* 0 when sig is 40 hexadecimal digits (either case) spelling the 20 bytes. */
[[nodiscard]] int check_sig_digest(const unsigned char hmac20[20], const char *sig);

/* Most digits of a ts (a Unix time in seconds) and the largest id (an
 * unsignedInt). */
#define UDP_TS_DIGITS 10
#define UDP_ID_DIGITS 10
#define UDP_ID_MAX 4294967295LL

/* The value of text when it is a canonical decimal of at most max_digits
 * digits: digits only, no leading zero ("0" itself is canonical). -1 for
 * anything else. The signed text joins ts and id without a separator, so
 * only one way of writing each keeps a captured request from being cut
 * anew into another ts and id under the same signature. */
[[nodiscard]] long long canonical_decimal(const char *text, int max_digits);

/* 1 when ts may follow last (canonical decimals, last "" before the first
 * request): equal counts as following. */
[[nodiscard]] int ts_not_older(const char *ts, const char *last);

/* Checks one datagram of len bytes (request line, path, replay, username
 * and signature against agent.conf). On success remembers ts and id, adds
 * "6 CONNECTION REQUEST" and posts SEM_INFORM: 0. Otherwise -1 and nothing
 * changes. */
[[nodiscard]] int check_udp_request(const char *message, size_t length);

/* The checks of check_udp_request against the given credentials, without
 * the event: 0 accepted (replay state updated) or -1. */
[[nodiscard]] int accept_udp_request(const char *message, size_t length, const char *username,
                                     const char *password);

#endif
