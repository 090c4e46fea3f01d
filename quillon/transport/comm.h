/* The session's connection to the ACS: the ACS URL and its resolution, the
 * non-blocking connect, the send and receive threads over the buffer queues,
 * the stop protocol that tears a connection down, and the retry schedule
 * used after every failed session.
 *
 * One connection at a time: start_comm takes SEM_CONNECTED, and exactly one
 * of start_comm, the send thread or (when the send thread never ran) the
 * receive thread gives it back once the socket is closed.
 */
#ifndef QUILLON_TRANSPORT_COMM_H
#define QUILLON_TRANSPORT_COMM_H

#include <netdb.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <time.h>

/* Field sizes of the connection globals, with the terminating NUL. An
 * address is text without brackets, IPv4 or IPv6 (INET6_ADDRSTRLEN). */
#define ACS_IP_SIZE 46
#define HTTP_PORT_SIZE 64
#define ACS_PATH_SIZE 100
/* A host name of the URL; DNS names are at most 253 characters. */
#define ACS_HOST_SIZE 256

/* The built-in default ACS URL and its host name (the Host header written
 * when the ACS URL equals the default, see solve_Tamarin). */
#ifndef DEFAULT_ACS_URL
#define DEFAULT_ACS_URL "http://acs.quillon-router.net/cwmp"
#endif
#ifndef DEFAULT_ACS_HOST
#define DEFAULT_ACS_HOST "acs.quillon-router.net"
#endif

/* Schemes (conn_mode_flag). */
#define CONN_SCHEME_HTTP 0
#define CONN_SCHEME_HTTPS 1
#define CONN_SCHEME_NONE (-1)

/* Redirect keys written by the response parser on a 302/307. */
#define CDBID_REDIRECT_ADDR 0x300213u /* host[:port][/path], at most 29 characters */
#define CDBID_REDIRECT_FLAG 0x300214u /* 4 bytes, 1: use the redirect address */
#define REDIRECT_ADDR_SIZE 30

/* sock_recv / sock_send results besides a length (receive) or 0 (send). */
#define SOCK_ERROR (-1)     /* receive or send error, or a partial send */
#define SOCK_SECURE (-2)    /* mode 1 (unused: TLS goes through net_recv / net_send, tls.h) */
#define SOCK_NOT_READY (-3) /* the wait reported the socket, but it was not ready */
#define SOCK_TIMEOUT (-4)   /* time-out, or the wait failed or was interrupted */

/* The connection globals. init_comm writes them on the event loop thread
 * while it holds SEM_CONNECTED; the session's threads (handler, p_send,
 * p_recv) read them afterwards and no one writes them until the slot is
 * given back. */
extern char acs_ip[ACS_IP_SIZE];     /* address of the ACS host: the first the
                                        resolver gave, then the one connected */
extern char acs_host[ACS_HOST_SIZE]; /* host of the URL, name or literal
                                        without brackets; the connect resolves
                                        it, TLS sends and checks it */
extern char http_port[HTTP_PORT_SIZE];
extern char acs_path[ACS_PATH_SIZE]; /* always begins with "/" */
extern int conn_mode_flag;           /* CONN_SCHEME_ */
extern int no_port_flag;             /* 1 when the URL gave no port */
extern int conn_mode;                /* 0: plain socket calls; TLS does not use the mode */
extern int solve_Tamarin;            /* 1 when the URL is DEFAULT_ACS_URL */
extern int sockfd;                   /* the session's socket, -1 when none */
/* The TLS session over sockfd for an https ACS, else null; made by
 * start_comm, shared by p_send and p_recv (tls.h), freed with the socket. */
extern struct TlsSession *acs_tls;

/* 1 asks both I/O threads to stop. Written by the SIGABRT handler and by
 * the threads; read and written only with atomic operations
 * (comm_stop_requested, comm_request_stop). */
extern int stop_flag;
/* 1 from the creation of p_recv until p_send has started; atomic. */
extern int recv_thread_flag;

/* The I/O threads of the current connection; 0 when not running. Written
 * under comm_thread_lock (creation, and by each thread just before it gives
 * up its last hold on the connection). */
extern pthread_t p_recv;
extern pthread_t p_send;

/* A malloc'ed copy of the last message handed to the socket, or null.
 * Written by p_send; read by the next session's handler, which starts only
 * after p_send has given back SEM_CONNECTED. */
extern char *just_sent_buf;

/* Seconds the event loop waits before the next attempt; written by
 * post_retry before it posts SEM_INFORM, read by the event loop after it
 * took that post. */
extern int retry_interval;

/* Per connection: created by init_comm, destroyed by whoever closes the
 * connection. sem_send_GO is never waited on. */
extern sem_t sem_goodbye_pthread;
extern sem_t sem_send_GO;
extern sem_t sem_recv_GO;

/* Time-outs in seconds: connect 20, send 20, receive 40. Fixed on the
 * router; only the tests shorten them, before a connection starts. */
extern int comm_connect_timeout;
extern int comm_send_timeout;
extern int comm_recv_timeout;

/* Creates one detached I/O thread (create_detached_thread of global_res.h):
 * 0, or non-zero with the error number in *err. Tests replace it to make
 * the creation of p_recv or p_send fail; written only while no connection
 * is being started. */
extern int (*comm_thread_create)(pthread_t *thread, void *(*start)(void *), void *arg, int *err);

/* The resolver of the connect (getaddrinfo's signature; the list is freed
 * with freeaddrinfo). Tests replace it to give a name several addresses;
 * written only while no connection is being started. */
extern int (*comm_resolve)(const char *host, const char *service, const addrinfo *hints, addrinfo **res);

/* One URL, split. */
struct AcsUrl {
    char ip[ACS_IP_SIZE]; /* filled by dev_get_acs_ip_path only */
    char port[HTTP_PORT_SIZE];
    char path[ACS_PATH_SIZE];
    int scheme;  /* CONN_SCHEME_ */
    int no_port; /* 1 when the URL gave no port */
};

/* URL parser, no resolution: the scheme is searched anywhere in the text
 * ("http://" first, then "https://") and what comes before it is dropped;
 * the host runs to a ":" before the first "/" (the port follows it) or to
 * the "/"; an IPv6 literal stands in brackets ("[2001:db8::1]:7547") and
 * goes to host without them; without a port the port is "80" for http and
 * "443" otherwise; the path is the rest from the "/", or "/". The host goes
 * to host (host_size bytes; nullptr when not wanted). A path or port longer
 * than its field is cut. -1 (logged) for an empty URL, an empty host, a host
 * longer than ACS_HOST_SIZE - 1, a bracket without its pair, text between
 * "]" and the port, or brackets around anything but an IPv6 address. */
[[nodiscard]] int split_acs_url(const char *url, AcsUrl *out, char *host, size_t host_size);

/* Splits the URL (split_acs_url) and resolves its host (IPv6 and IPv4); the
 * first address, as text without brackets, goes to out->ip. Sets
 * solve_Tamarin. 0 or -1. */
[[nodiscard]] int dev_get_acs_ip_path(const char *url, AcsUrl *out, char *host, size_t host_size);

/* dev_get_acs_ip_path without touching any global: for threads other than
 * the one preparing the session's connection (the STUN client), whose
 * splitting must not change what the session sees. 0 or -1. */
[[nodiscard]] int resolve_acs_url(const char *url, AcsUrl *out, char *host, size_t host_size);

/* Connects *sock to host and port for a URL of this scheme
 * (init_socket_http_mode): http and no scheme connect in plain mode (no
 * scheme and no port: port becomes "80", written back into port, port_size
 * bytes); https connects the TCP socket, over which the caller runs
 * tls_open (tls.h), and fails in a build without TLS; any other scheme
 * fails. 0 or -1. */
[[nodiscard]] int connect_auth(int *sock, const char *host, char *port, size_t port_size, int scheme, int no_port);

/* Resolves host (a name, or an IPv4 or IPv6 literal without brackets) and
 * connects to each address the resolver gives, in its order, until one
 * accepts: all within comm_connect_timeout seconds, each attempt with an
 * equal share of what is left, so that one address that never answers
 * leaves time for the next. *sock (the caller's socket, or -1) is closed and
 * replaced by a socket of each address's family; afterwards it is the
 * connected socket, blocking again, or -1. 0 or -1. */
[[nodiscard]] int init_socket_http_mode(const char *host, const char *port, int *sock);

/* host as a URL or a Host header writes it: an IPv6 literal in brackets,
 * anything else as it is. false (out "") when it does not fit size bytes. */
bool url_host(const char *host, char *out, size_t size);

/* Records the addresses of the session's connection *sock once it is
 * connected: the peer's into acs_ip, the local one for
 * acs_local_address. */
void note_session_addresses(int sock);

/* The local address of the last ACS session's connection (the address the
 * ACS reached this device at): IPv4 dotted (also for a v4-mapped IPv6
 * address), or IPv6 without brackets; "" before the first connection. Any
 * thread. */
void acs_local_address(char *out, size_t size);

/* The monotonic time seconds from now, for wait_fd. */
[[nodiscard]] timespec deadline_in(int seconds);
/* Waits until fd reports one of events (into *revents) or deadline passes,
 * with SIGABRT, the stop signal of the I/O threads, let through: poll's
 * result; a signal ends the wait (-1, EINTR) unless retry_eintr. */
int wait_fd(int fd, short events, const timespec &deadline, short *revents, bool retry_eintr);

/* Waits up to timeout_s seconds for data, then receives at most size - 1
 * bytes into buffer and NUL-terminates them: the length (0: the peer
 * closed), or SOCK_ERROR, SOCK_SECURE (mode 1), SOCK_NOT_READY,
 * SOCK_TIMEOUT (also when a signal interrupted the wait). */
[[nodiscard]] int sock_recv(const int *sock, char *buffer, size_t size, int timeout_s, int mode);

/* Sends the whole text, waiting up to timeout_s seconds in all for the
 * socket: 0, or SOCK_ERROR (error, peer gone, or only part sent),
 * SOCK_SECURE (mode 1), SOCK_TIMEOUT. */
[[nodiscard]] int sock_send(const int *sock, const char *text, int timeout_s, int mode);

/* Prepares a connection: per-connection semaphores, reset_sys_sem, the
 * queue locks, every buffer back in the empty queue, the ACS URL (or the
 * redirect address) split and resolved into the globals, a new socket.
 * 0 or -1. */
[[nodiscard]] int init_comm(void);

/* Takes the connection slot, prepares and connects, and starts p_recv and
 * p_send. On failure schedules a retry (post_retry) and, unless p_recv
 * owns the clean-up, closes the socket and gives the slot back. 0 or -1. */
[[nodiscard]] int start_comm(void);

/* The session handler's end of a connection: asks both I/O threads to stop
 * (stop_flag and SIGABRT to those still running), then posts SEM_SEND and
 * SEM_HANDLER_ABORT. The send thread then closes the connection and gives
 * the slot back. */
void stop_comm(void);

/* 1 when a stop of the I/O threads was asked for. */
[[nodiscard]] int comm_stop_requested(void);
void comm_request_stop(void);

/* Attempt n (failures so far) waits between the bounds (whole seconds):
 * 5 x 2^n to 10 x 2^n; n is taken as at most 27 so the bounds fit. */
void retry_bounds(int n, int *low, int *high);
/* A draw between the bounds of attempt n from a generator seeded with seed. */
[[nodiscard]] int retry_draw(int n, unsigned int seed);

/* Counts a failed attempt of the current Inform: past get_max_try_time()
 * the Inform is given up (inform_retry 0, "M RETRY CONNECT" deleted, -1);
 * otherwise draws retry_interval, adds "M RETRY CONNECT" and posts
 * SEM_INFORM (0). */
int post_retry(void);

#endif
