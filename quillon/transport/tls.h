/* TLS for https URLs: the one module that talks to the TLS library, so the
 * rest of the agent and the transfer client read and write any connection
 * through net_recv / net_send, whether it is a plain socket or a TLS
 * session over one.
 *
 * A TLS session (TlsSession) exists only while an https connection is open:
 * an http ACS or file server allocates nothing here. The server's
 * certificate is checked against the CA bundle of the settings below (TLS
 * 1.2 at least), and its name against the host of the URL (sent as SNI), or,
 * for an address in the URL, against the certificate's IP-address
 * subject-alternative names. The last ACS session is kept and offered again
 * on the next connection to the same ACS (resumption).
 *
 * Threads: the send and receive threads of one connection share its
 * TlsSession; one lock inside it serialises every call into the library,
 * and neither side holds it while it waits for the socket.
 *
 * Built without TLS (ROUTER_TLS off), tls_open always fails and net_recv /
 * net_send are the plain socket functions.
 */
#ifndef QUILLON_TRANSPORT_TLS_H
#define QUILLON_TRANSPORT_TLS_H

#include <stddef.h>

/* Configuration keys: paths of the CA bundle, of the client certificate and
 * of its private key (PEM or DER), below ROUTER_ROOT. An empty CA key falls
 * back to the data model's ca_cert file when that exists, then to the
 * system bundle; without a client certificate none is offered. */
#define CDBID_TLS_CA_FILE 0x300060u
#define CDBID_TLS_CLIENT_CERT 0x300061u
#define CDBID_TLS_CLIENT_KEY 0x300062u
#define TLS_SYSTEM_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
#define TLS_PATH_SIZE 256

/* What a connection is for: only ACS connections keep and offer a session. */
#define TLS_USE_ACS 0
#define TLS_USE_TRANSFER 1

struct TlsSession;

/* 1 when the agent was built with TLS. */
[[nodiscard]] int tls_available(void);

/* The data model's files (ca_cert, cl_cert, cl_key; any may be "" or null):
 * the fall-backs of the configuration keys. Set once at start-up. */
void tls_set_model_files(const char *ca, const char *cert, const char *key);

/* Loads the CA bundle and the client certificate and key the settings name
 * and logs, one line each, what is missing or unreadable. Start-up only;
 * the agent runs on whatever the result. 0 or -1. */
int tls_check_settings(void);

/* Runs the TLS handshake over the connected socket fd to host (the URL's
 * host, an address or a name) and port, within timeout_s seconds. 0 with
 * *out set, or -1 with one log line naming the reason (a refused
 * certificate: expired, not yet valid, name mismatch, unknown issuer,
 * self-signed). The socket stays the caller's. */
[[nodiscard]] int tls_open(int fd, const char *host, const char *port, int use, int timeout_s, TlsSession **out);

/* Sends close_notify when it can without waiting, frees the TLS state and
 * sets *tls to null; null is fine. Not while another thread uses it. */
void tls_close(TlsSession **tls);

/* 1 when the handshake of tls resumed the stored ACS session. */
[[nodiscard]] int tls_resumed(const TlsSession *tls);

/* Receives from a connection (tls null: the plain socket fd), as sock_recv
 * does: at most size - 1 bytes, NUL-terminated; the length, 0 when the peer
 * closed, or a SOCK_ result of comm.h. */
[[nodiscard]] int net_recv(int fd, TlsSession *tls, char *buffer, size_t size, int timeout_s);

/* Sends the whole text over a connection, as sock_send does: 0 or a SOCK_
 * result. */
[[nodiscard]] int net_send(int fd, TlsSession *tls, const char *text, int timeout_s);

/* 1 when the DER-encoded certificate extensions (the Extensions sequence,
 * or the [3] element holding it) have a subjectAltName iPAddress entry
 * equal to the ip_len bytes of ip (4 or 16), else 0. Reads nothing beyond
 * len bytes. */
[[nodiscard]] int tls_san_has_ip(const unsigned char *ext, size_t len, const unsigned char *ip, size_t ip_len);

#endif
