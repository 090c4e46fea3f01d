// The session's connection to the ACS and its two I/O threads.
#include "comm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent_conf.h"
#include "cfgdb.h"
#include "event_list.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "qbuf.h"
#include "tls.h"

// Written by init_comm while the event loop holds SEM_CONNECTED; read by the
// session's threads afterwards (see comm.h).
char acs_ip[ACS_IP_SIZE];
char acs_host[ACS_HOST_SIZE];
char http_port[HTTP_PORT_SIZE];
char acs_path[ACS_PATH_SIZE];
int conn_mode_flag;
int no_port_flag;
int conn_mode;
int solve_Tamarin;
int sockfd = -1;
TlsSession *acs_tls;

// Atomic accesses only (comm_stop_requested, comm_request_stop, the SIGABRT
// handler; recv_thread_flag through the helpers below).
int stop_flag;
int recv_thread_flag;

// Guarded by comm_thread_lock.
pthread_t p_recv;
pthread_t p_send;

// Handed over with SEM_CONNECTED: written by p_send, read by the handler of
// the next session.
char *just_sent_buf;

// Handed over with SEM_INFORM: written by post_retry, read by the event loop.
int retry_interval;

// Per connection; created by init_comm and destroyed by whoever closes the
// connection, both while that side holds the connection slot.
sem_t sem_goodbye_pthread;
sem_t sem_send_GO;
sem_t sem_recv_GO;

// Changed only by the tests, before a connection starts.
int comm_connect_timeout = 20;
int comm_send_timeout = 20;
int comm_recv_timeout = 40;
int (*comm_thread_create)(pthread_t *, void *(*)(void *), void *, int *) = create_detached_thread;
int (*comm_resolve)(const char *, const char *, const addrinfo *, addrinfo **) = getaddrinfo;

namespace {

// Guards p_recv and p_send, so that a signal is only sent to a thread that
// has not yet ended.
pthread_mutex_t comm_thread_lock = PTHREAD_MUTEX_INITIALIZER;

// Guards session_local_ip: written by the event loop after a connect, read
// by whoever reads ConnectionRequestURL.
pthread_mutex_t local_ip_lock = PTHREAD_MUTEX_INITIALIZER;
char session_local_ip[ACS_IP_SIZE];

// 1 while the per-connection semaphores exist; written with the slot held.
bool conn_sems_ready;

// Counts post_retry calls for the seed; used by one thread at a time like
// inform_retry.
unsigned int retry_calls;

constexpr int kEmptyReserve = 3;        // empty buffers kept for sending
constexpr int kMaxRetryShift = 27;      // 10 x 2^27 still fits an int

int load_flag(const int *flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST); }
void store_flag(int *flag, int value) { __atomic_store_n(flag, value, __ATOMIC_SEQ_CST); }

void on_stop_signal(int) { store_flag(&stop_flag, 1); }

void wait_sem(sem_t *sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

// The calling thread's signal mask with SIGABRT let through: the I/O waits
// use it, so that a stop signal held back elsewhere interrupts them.
void wait_mask(sigset_t *mask)
{
    pthread_sigmask(SIG_BLOCK, nullptr, mask);
    sigdelset(mask, SIGABRT);
}


// What is left until deadline; zero once it has passed.
timespec time_left(const timespec &deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        --left.tv_sec;
        left.tv_nsec += 1000000000L;
    }
    return left.tv_sec < 0 ? timespec{0, 0} : left;
}


// Sleeps whole seconds; a stop signal cuts the sleep short.
void stop_aware_sleep(int seconds)
{
    sigset_t mask;
    wait_mask(&mask);
    const timespec ts{seconds, 0};
    (void)ppoll(nullptr, 0, &ts, &mask);
}

void set_nonblocking(int fd, int on, const char *failure, bool *ok)
{
    if (ioctl(fd, FIONBIO, &on) != 0) {
        LOG(LOG_FAIL, MOD_COMM, "%s", failure);
        *ok = false;
    }
}

// A port as text: a decimal number 1..65535, nothing else.
bool parse_port(const char *text, in_port_t *port)
{
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > 65535)
        return false;
    *port = htons(static_cast<in_port_t>(v));
    return true;
}

// The numeric text of an address, without brackets; a v4-mapped IPv6
// address as IPv4. false when it has none.
bool address_text(const sockaddr_storage &ss, char *out, size_t size)
{
    if (ss.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        return inet_ntop(AF_INET, &a->sin_addr, out, static_cast<socklen_t>(size)) != nullptr;
    }
    if (ss.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            return inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], out, static_cast<socklen_t>(size)) != nullptr;
        return inet_ntop(AF_INET6, &a->sin6_addr, out, static_cast<socklen_t>(size)) != nullptr;
    }
    return false;
}

bool address_text(const sockaddr *sa, socklen_t len, char *out, size_t size)
{
    sockaddr_storage ss{};
    if (len > sizeof ss)
        return false;
    memcpy(&ss, sa, len);
    return address_text(ss, out, size);
}

// A deadline that leaves the rest of the time to the parts - 1 attempts
// after this one: an equal share of what is left until deadline.
timespec share_of(const timespec &deadline, int parts)
{
    const timespec left = time_left(deadline);
    const long long ns = (left.tv_sec * 1000000000LL + left.tv_nsec) / (parts > 0 ? parts : 1);
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec += static_cast<long>(ns % 1000000000LL);
    if (t.tv_nsec >= 1000000000L) {
        ++t.tv_sec;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// One connect attempt of a new socket of ai's family, waiting until
// deadline: the connected socket (blocking again), or -1 with the reason
// logged.
int connect_one(const addrinfo *ai, const timespec &deadline)
{
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG(LOG_FAIL, MOD_COMM, "socket() failure.\n");
        return -1;
    }
    bool ok = true;
    set_nonblocking(fd, 1, "ioctl error.\n", &ok);
    if (ok && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
        LOG(LOG_FAIL, MOD_COMM, "Network is unreachable.\n");
        ok = false;
    }
    short revents = 0;
    if (ok && wait_fd(fd, POLLOUT, deadline, &revents, true) <= 0) {
        LOG(LOG_FAIL, MOD_COMM, "Connect Timeout\n");
        ok = false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (ok && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
        LOG(LOG_FAIL, MOD_COMM, "error\n");
        ok = false;
    }
    if (ok)
        set_nonblocking(fd, 0, "ioctl error\n", &ok);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Host of a URL's authority (of length len): an IPv6 literal in brackets
// (*host, *host_len without them), else the text up to a ":". *after is the
// first character after the host. false, logged, for malformed brackets.
bool split_authority_host(const char *rest, size_t len, const char **host, size_t *host_len, const char **after)
{
    if (len > 0 && rest[0] == '[') {
        const char *close = static_cast<const char *>(memchr(rest, ']', len));
        if (close == nullptr) {
            LOG(LOG_FAIL, MOD_COMM, "bad host in the URL: \"[\" without \"]\"\n");
            return false;
        }
        *host = rest + 1;
        *host_len = static_cast<size_t>(close - rest - 1);
        *after = close + 1;
        if (*after < rest + len && **after != ':') {
            LOG(LOG_FAIL, MOD_COMM, "bad host in the URL: text after \"]\"\n");
            return false;
        }
        char literal[INET6_ADDRSTRLEN] = "";
        in6_addr a{};
        if (*host_len < sizeof literal) {
            memcpy(literal, *host, *host_len);
            literal[*host_len] = '\0';
        }
        if (inet_pton(AF_INET6, literal, &a) != 1) {
            LOG(LOG_FAIL, MOD_COMM, "bad host in the URL: no IPv6 address in the brackets\n");
            return false;
        }
        return true;
    }
    const char *colon = static_cast<const char *>(memchr(rest, ':', len));
    *host = rest;
    *host_len = colon != nullptr ? static_cast<size_t>(colon - rest) : len;
    *after = rest + *host_len;
    if (memchr(rest, '[', *host_len) != nullptr || memchr(rest, ']', *host_len) != nullptr) {
        LOG(LOG_FAIL, MOD_COMM, "bad host in the URL: a bracket inside the host\n");
        return false;
    }
    return true;
}

void create_conn_sems(void)
{
    sem_init(&sem_goodbye_pthread, 0, 0);
    sem_init(&sem_send_GO, 0, 0);
    sem_init(&sem_recv_GO, 0, 0);
    conn_sems_ready = true;
}

void destroy_conn_sems(void)
{
    if (!conn_sems_ready)
        return;
    sem_destroy(&sem_goodbye_pthread);
    sem_destroy(&sem_send_GO);
    sem_destroy(&sem_recv_GO);
    conn_sems_ready = false;
}

// The last step of every connection: close the socket, drop the
// per-connection semaphores and give the connection slot back. Run by
// exactly one of start_comm, p_send and p_recv.
void close_connection(void)
{
    tls_close(&acs_tls);
    if (sockfd >= 0) {
        close(sockfd);
        sockfd = -1;
    }
    destroy_conn_sems();
    sem_post(&SEM_CONNECTED);
}

// An I/O thread forgets its handle before it gives up its last hold on the
// connection, so that no signal is sent to it once it may have ended.
void forget_thread(pthread_t *self)
{
    pthread_mutex_lock(&comm_thread_lock);
    __atomic_store_n(self, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&comm_thread_lock);
}

// Moves every buffer of q to the empty queue.
bool drain_to_empty(QbufQueue *q)
{
    while (q->count_of(q) > 0) {
        if (q->move(q, &empty_qbuf_list) != 0)
            return false;
    }
    return true;
}

// The ACS URL of this session: agent.conf's, or "http://" and the redirect
// address while a redirect is pending.
bool session_acs_url(char (&url)[sizeof AgentConf::acs_url])
{
    AgentConf conf{};
    if (get_agent_conf(&conf) != 0) {
        LOG(LOG_FAIL, MOD_COMM, "Invoke get_agent_conf failed.\n");
        return false;
    }
    copy_field(url, sizeof url, conf.acs_url);
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0) {
        LOG(LOG_FAIL, MOD_COMM, "open_cfgdb failed: %d\n", h);
        return false;
    }
    int redirect = 0;
    char addr[REDIRECT_ADDR_SIZE] = "";
    (void)read_cfgdb(h, CDBID_REDIRECT_FLAG, &redirect, sizeof redirect, CDB_R_ZERO);
    if (redirect == 1)
        (void)read_cfgdb(h, CDBID_REDIRECT_ADDR, addr, sizeof addr, CDB_R_ZERO | CDB_R_TRUNCZ);
    close_cfgdb(h);
    if (redirect == 1) {
        copy_field(url, sizeof url, "http://");
        const size_t used = strlen(url);
        copy_field(url + used, sizeof url - used, addr);
    }
    return true;
}

void *func_recv(void *)
{
    // SIGABRT stays held back outside the socket waits, so that a stop
    // signal arriving between the check of stop_flag and the wait still
    // interrupts that wait.
    sigset_t abrt;
    sigemptyset(&abrt);
    sigaddset(&abrt, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &abrt, nullptr);

    wait_sem(&sem_recv_GO);
    for (;;) {
        if (comm_stop_requested()) {
            sem_post(&SEM_RECV);
            // Read before the goodbye: afterwards the next connection may
            // already be setting the flag anew.
            const bool send_never_ran = load_flag(&recv_thread_flag) == 1;
            forget_thread(&p_recv);
            if (send_never_ran) {
                close_connection();
            } else {
                sem_post(&sem_goodbye_pthread);
            }
            LOG(LOG_TRACE, MOD_COMM, "comm stop.= end func_recv()\n");
            release_thread_stack();
            return nullptr;
        }
        Qbuf *b = qbuf_take_first_if(&empty_qbuf_list, kEmptyReserve, false);
        if (b == nullptr) {
            LOG(LOG_FAIL, MOD_COMM, "get qbuf from empty_qbuf_head failure.\n");
            stop_aware_sleep(2);
            continue;
        }
        // sock_recv terminates what it reads: only the pages a message
        // fills become resident.
        const int n = net_recv(sockfd, acs_tls, b->data, QBUF_DATA_SIZE, comm_recv_timeout);
        if (n < 0) {
            LOG(LOG_FAIL, MOD_COMM, "sock_recv() failure: %d\n", n);
            b->data[0] = '\0';
            comm_request_stop();
        }
        recv_qbuf_list.append(&recv_qbuf_list, b);
        Qbuf *stale = qbuf_take_first_if(&recv_qbuf_list, 2, true);
        if (stale != nullptr) {
            LOG(LOG_TRACE, MOD_COMM, "releasing first empty recv_qbuf\n");
            empty_qbuf_list.append(&empty_qbuf_list, stale);
            stop_aware_sleep(1);
        }
        sem_post(&SEM_RECV);
    }
}

void *func_send(void *)
{
    store_flag(&recv_thread_flag, 0);
    sem_post(&sem_recv_GO);
    for (;;) {
        if (comm_stop_requested())
            break;
        if (sem_wait(&SEM_SEND) != 0)
            continue; // interrupted: look at stop_flag again
        Qbuf *b = send_qbuf_list.take(&send_qbuf_list);
        if (b == nullptr) {
            LOG(LOG_FAIL, MOD_COMM, "get send qbuf from send_qbuf_head failure.\n");
            comm_request_stop();
            break;
        }
        const char *text = qbuf_text(b);
        if (text[0] == '\0') {
            LOG(LOG_FAIL, MOD_COMM, "strlen(p_data) == 0 error.\n");
            comm_request_stop();
        } else {
            free(just_sent_buf);
            // A message beyond one pool buffer is kept as it is instead of
            // copied: its buffer would be freed when it goes back to the pool.
            if (b->ext != nullptr) {
                just_sent_buf = b->ext;
                b->ext = nullptr;
            } else {
                just_sent_buf = strdup(text);
            }
            if (net_send(sockfd, acs_tls, text, comm_send_timeout) != 0) {
                LOG(LOG_FAIL, MOD_COMM, "send data error.\n");
                comm_request_stop();
            }
        }
        empty_qbuf_list.append(&empty_qbuf_list, b);
    }
    wait_sem(&sem_goodbye_pthread);
    wait_sem(&SEM_HANDLER_ABORT);
    forget_thread(&p_send);
    LOG(LOG_TRACE, MOD_COMM, "comm stop.= end func_send()\n");
    close_connection();
    release_thread_stack();
    return nullptr;
}

bool install_stop_handler(void)
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = 0; // no SA_RESTART: the signal interrupts the waits
    if (sigemptyset(&sa.sa_mask) != 0) {
        LOG(LOG_FAIL, MOD_COMM, "sigemptyset() failure.\n");
        return false;
    }
    if (sigaction(SIGABRT, &sa, nullptr) != 0) {
        LOG(LOG_FAIL, MOD_COMM, "sigaction() failure.\n");
        return false;
    }
    return true;
}

bool start_thread(pthread_t *thread, void *(*start)(void *), const char *name)
{
    int err = 0;
    if (comm_thread_create(thread, start, nullptr, &err) == 0)
        return true;
    *thread = 0;
    LOG(LOG_FAIL, MOD_COMM, "pthread_create(%s) failure, show cause: ? %s\n", name, thread_error_cause(err));
    return false;
}

bool start_io_threads(void)
{
    pthread_mutex_lock(&comm_thread_lock);
    bool ok = start_thread(&p_recv, func_recv, "p_recv");
    if (ok) {
        store_flag(&recv_thread_flag, 1);
        ok = start_thread(&p_send, func_send, "p_send");
        if (!ok) {
            // p_recv cleans up and gives the slot back.
            comm_request_stop();
            sem_post(&sem_recv_GO);
        }
    }
    pthread_mutex_unlock(&comm_thread_lock);
    return ok;
}

// The URL without its scheme and what came before it; the scheme is
// searched anywhere in the text, "http://" first.
const char *after_scheme(const char *url, int *scheme)
{
    if (const char *s = strstr(url, "http://"); s != nullptr) {
        *scheme = CONN_SCHEME_HTTP;
        return s + strlen("http://");
    }
    if (const char *s = strstr(url, "https://"); s != nullptr) {
        *scheme = CONN_SCHEME_HTTPS;
        return s + strlen("https://");
    }
    *scheme = CONN_SCHEME_NONE;
    return url;
}

} // namespace

// The monotonic time seconds from now.
timespec deadline_in(int seconds)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds > 0 ? seconds : 0;
    return t;
}

// Waits until fd reports one of events or deadline passes (SIGABRT let
// through). poll's result; a signal ends the wait (-1, EINTR) unless
// retry_eintr.
int wait_fd(int fd, short events, const timespec &deadline, short *revents, bool retry_eintr)
{
    sigset_t mask;
    wait_mask(&mask);
    for (;;) {
        const timespec left = time_left(deadline);
        pollfd p{fd, events, 0};
        const int rc = ppoll(&p, 1, &left, &mask);
        if (rc < 0 && errno == EINTR && retry_eintr)
            continue;
        *revents = p.revents;
        return rc;
    }
}

int comm_stop_requested(void) { return load_flag(&stop_flag); }

void comm_request_stop(void) { store_flag(&stop_flag, 1); }

int split_acs_url(const char *url, AcsUrl *out, char *host, size_t host_size)
{
    *out = AcsUrl{};
    if (host != nullptr && host_size > 0)
        host[0] = '\0';
    if (url == nullptr || url[0] == '\0') {
        LOG(LOG_FAIL, MOD_COMM, "The ACS URL is empty\n");
        return -1;
    }
    const char *rest = after_scheme(url, &out->scheme);
    const size_t rest_len = strlen(rest);
    const char *slash = strchr(rest, '/');
    const size_t authority_len = slash != nullptr ? static_cast<size_t>(slash - rest) : rest_len;
    const char *host_start = rest;
    size_t host_len = 0;
    const char *after_host = rest;
    if (!split_authority_host(rest, authority_len, &host_start, &host_len, &after_host))
        return -1;
    if (host_len == 0 || host_len >= ACS_HOST_SIZE) {
        LOG(LOG_FAIL, MOD_COMM, "bad host in the ACS URL\n");
        return -1;
    }
    if (host != nullptr && host_size > 0) {
        const size_t n = host_len < host_size - 1 ? host_len : host_size - 1;
        memcpy(host, host_start, n);
        host[n] = '\0';
    }
    // Only a ":" before the path starts a port.
    const char *colon = after_host < rest + authority_len ? after_host : nullptr;
    if (colon != nullptr) {
        const size_t port_len = static_cast<size_t>(rest + authority_len - colon - 1);
        const size_t n = port_len < sizeof out->port - 1 ? port_len : sizeof out->port - 1;
        memcpy(out->port, colon + 1, n);
        out->port[n] = '\0';
    } else {
        out->no_port = 1;
        copy_field(out->port, sizeof out->port, out->scheme == CONN_SCHEME_HTTP ? "80" : "443");
    }
    copy_field(out->path, sizeof out->path, slash != nullptr ? slash : "/");
    return 0;
}

int dev_get_acs_ip_path(const char *url, AcsUrl *out, char *host, size_t host_size)
{
    solve_Tamarin = url != nullptr && strcmp(url, DEFAULT_ACS_URL) == 0 ? 1 : 0;
    return resolve_acs_url(url, out, host, host_size);
}

int resolve_acs_url(const char *url, AcsUrl *out, char *host, size_t host_size)
{
    char name[ACS_HOST_SIZE] = "";
    if (split_acs_url(url, out, name, sizeof name) != 0)
        return -1;
    if (host != nullptr)
        copy_field(host, host_size, name);
    int scheme = 0;
    const bool has_path = strchr(after_scheme(url, &scheme), '/') != nullptr;
    const char *fail_msg = has_path ? "gethostname unsuccessfully.\n" : "gethostbyname unsuccessfully.\n";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) {
        LOG(LOG_FAIL, MOD_COMM, "%s", fail_msg);
        return -1;
    }
    const bool ok = address_text(res->ai_addr, res->ai_addrlen, out->ip, sizeof out->ip);
    freeaddrinfo(res);
    if (!ok) {
        LOG(LOG_FAIL, MOD_COMM, "%s", fail_msg);
        return -1;
    }
    return 0;
}

int init_socket_http_mode(const char *host, const char *port, int *sock)
{
    if (*sock >= 0) {
        close(*sock);
        *sock = -1;
    }
    in_port_t checked = 0;
    if (!parse_port(port, &checked)) {
        LOG(LOG_FAIL, MOD_COMM, "bad address %s:%s\n", host, port);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    if (const int rc = comm_resolve(host, port, &hints, &res); rc != 0 || res == nullptr) {
        LOG(LOG_FAIL, MOD_COMM, "cannot resolve %s: %s\n", host, rc != 0 ? gai_strerror(rc) : "no address");
        return -1;
    }
    int count = 0;
    for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        ++count;
    const timespec deadline = deadline_in(comm_connect_timeout);
    int left = count;
    for (const addrinfo *ai = res; ai != nullptr && *sock < 0; ai = ai->ai_next, --left) {
        char text[ACS_IP_SIZE] = "?";
        (void)address_text(ai->ai_addr, ai->ai_addrlen, text, sizeof text);
        LOG(LOG_TRACE, MOD_COMM, "connecting to %s port %s (%d of %d)\n", text, port, count - left + 1, count);
        *sock = connect_one(ai, share_of(deadline, left));
    }
    freeaddrinfo(res);
    return *sock >= 0 ? 0 : -1;
}

bool url_host(const char *host, char *out, size_t size)
{
    const bool v6 = strchr(host, ':') != nullptr;
    const int n = snprintf(out, size, v6 ? "[%s]" : "%s", host);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0)
            out[0] = '\0';
        return false;
    }
    return true;
}

void note_session_addresses(int sock)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        (void)address_text(ss, acs_ip, sizeof acs_ip);
    char local[ACS_IP_SIZE] = "";
    ss = sockaddr_storage{};
    len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len) != 0 || !address_text(ss, local, sizeof local))
        return;
    pthread_mutex_lock(&local_ip_lock);
    copy_field(session_local_ip, sizeof session_local_ip, local);
    pthread_mutex_unlock(&local_ip_lock);
}

void acs_local_address(char *out, size_t size)
{
    pthread_mutex_lock(&local_ip_lock);
    copy_field(out, size, session_local_ip);
    pthread_mutex_unlock(&local_ip_lock);
}

int connect_auth(int *sock, const char *host, char *port, size_t port_size, int scheme, int no_port)
{
    switch (scheme) {
    case CONN_SCHEME_HTTP:
    case CONN_SCHEME_NONE:
        // Written only when it changes: the session's I/O threads read it
        // while a transfer on the handler thread connects.
        if (conn_mode != 0)
            conn_mode = 0;
        if (scheme == CONN_SCHEME_NONE && no_port == 1)
            copy_field(port, port_size, "80");
        return init_socket_http_mode(host, port, sock);
    case CONN_SCHEME_HTTPS:
        // The TCP connection; the caller runs the TLS handshake over it.
        if (tls_available() == 0) {
            LOG(LOG_FAIL, MOD_COMM, "https is not supported: no TLS in this agent.\n");
            return -1;
        }
        return init_socket_http_mode(host, port, sock);
    default:
        LOG(LOG_FAIL, MOD_COMM, "conn flag error.\n");
        return -1;
    }
}

int sock_recv(const int *sock, char *buffer, size_t size, int timeout_s, int mode)
{
    if (mode == 1)
        return SOCK_SECURE;
    if (size == 0)
        return SOCK_ERROR;
    buffer[0] = '\0';
    const size_t room = size - 1 < static_cast<size_t>(INT_MAX) ? size - 1 : static_cast<size_t>(INT_MAX);
    // Data already waiting is taken without a wait: a stream read in large
    // pieces costs one call per piece.
    ssize_t n = recv(*sock, buffer, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        short revents = 0;
        const int rc = wait_fd(*sock, POLLIN, deadline_in(timeout_s), &revents, false);
        if (rc <= 0)
            return SOCK_TIMEOUT;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return SOCK_NOT_READY;
        n = recv(*sock, buffer, room, MSG_DONTWAIT);
    }
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? SOCK_NOT_READY : SOCK_ERROR;
    }
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int sock_send(const int *sock, const char *text, int timeout_s, int mode)
{
    if (mode == 1)
        return SOCK_SECURE;
    size_t left = strlen(text);
    const timespec deadline = deadline_in(timeout_s);
    while (left > 0) {
        short revents = 0;
        // A signal does not cut a message short; the time-out bounds it.
        if (wait_fd(*sock, POLLOUT, deadline, &revents, true) <= 0)
            return SOCK_TIMEOUT;
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return SOCK_NOT_READY;
        // MSG_NOSIGNAL: a peer that has gone gives an error, not SIGPIPE.
        const ssize_t n = send(*sock, text, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return SOCK_ERROR;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

int init_comm(void)
{
    tls_close(&acs_tls);
    if (sockfd >= 0) {
        close(sockfd);
        sockfd = -1;
    }
    conn_mode = 0;
    conn_mode_flag = 0;
    store_flag(&stop_flag, 0);
    store_flag(&recv_thread_flag, 0);
    destroy_conn_sems();
    create_conn_sems();
    if (reset_sys_sem() != 0)
        return -1;

    struct {
        QbufQueue *q;
        const char *failure;
    } const queues[] = {
        {&empty_qbuf_list, "empty qbuf list lock reset failed\n"},
        {&send_qbuf_list, "send qbuf list lock reset failed\n"},
        {&recv_qbuf_list, "recv qbuf list lock reset failed\n"},
    };
    for (const auto &e : queues) {
        if (e.q->reset_lock(e.q) != 0) {
            LOG(LOG_FAIL, MOD_COMM, "%s", e.failure);
            return -1;
        }
    }
    if (!drain_to_empty(&send_qbuf_list) || !drain_to_empty(&recv_qbuf_list)) {
        LOG(LOG_FAIL, MOD_COMM, "qbuf reset failed\n");
        return -1;
    }

    char url[sizeof AgentConf::acs_url];
    if (!session_acs_url(url))
        return -1;
    AcsUrl parts{};
    if (dev_get_acs_ip_path(url, &parts, acs_host, sizeof acs_host) != 0) {
        LOG(LOG_FAIL, MOD_COMM, "dev_get_acs_ip_path() failure.\n");
        return -1;
    }
    copy_field(acs_ip, sizeof acs_ip, parts.ip);
    copy_field(http_port, sizeof http_port, parts.port);
    copy_field(acs_path, sizeof acs_path, parts.path);
    conn_mode_flag = parts.scheme;
    no_port_flag = parts.no_port;

    sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sockfd < 0) {
        LOG(LOG_FAIL, MOD_COMM, "socket() failure.\n");
        return -1;
    }
    return 0;
}

int start_comm(void)
{
    wait_sem(&SEM_CONNECTED);
    bool ok = init_comm() == 0;
    if (ok && connect_auth(&sockfd, acs_host, http_port, sizeof http_port, conn_mode_flag, no_port_flag) != 0) {
        LOG(LOG_FAIL, MOD_COMM, "connect_auth() failure.\n");
        ok = false;
    }
    if (ok)
        note_session_addresses(sockfd);
    if (ok && conn_mode_flag == CONN_SCHEME_HTTPS &&
        tls_open(sockfd, acs_host, http_port, TLS_USE_ACS, comm_connect_timeout, &acs_tls) != 0)
        ok = false;
    ok = ok && install_stop_handler() && start_io_threads();
    if (ok)
        return 0;
    (void)post_retry();
    if (load_flag(&recv_thread_flag) == 0)
        close_connection();
    return -1;
}

void stop_comm(void)
{
    comm_request_stop();
    pthread_mutex_lock(&comm_thread_lock);
    if (p_send != 0)
        (void)post_signal(p_send, SIGABRT);
    if (p_recv != 0)
        (void)post_signal(p_recv, SIGABRT);
    pthread_mutex_unlock(&comm_thread_lock);
    sem_post(&SEM_SEND);
    sem_post(&SEM_HANDLER_ABORT);
}

void retry_bounds(int n, int *low, int *high)
{
    const int shift = n < 0 ? 0 : (n > kMaxRetryShift ? kMaxRetryShift : n);
    *low = 5 * (1 << shift);
    *high = 10 * (1 << shift);
}

int retry_draw(int n, unsigned int seed)
{
    int low = 0;
    int high = 0;
    retry_bounds(n, &low, &high);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(low, high);
    return dist(gen);
}

int post_retry(void)
{
    const int n = inform_retry;
    inform_retry = n + 1;
    if (n + 1 > get_max_try_time()) {
        inform_retry = 0;
        (void)del_event("M RETRY CONNECT");
        LOG(LOG_NOTICE, MOD_COMM, "retried %d times, give up this inform\n", n);
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned int seed = ++retry_calls * 2654435761u + static_cast<unsigned int>(now.tv_sec) * 1000u +
                              static_cast<unsigned int>(now.tv_nsec / 1000000L);
    retry_interval = retry_draw(n, seed);
    if (add_event("M RETRY CONNECT", "") != 0)
        return -1;
    LOG(LOG_NOTICE, MOD_COMM, "retry %d in %d seconds\n", n + 1, retry_interval);
    sem_post(&SEM_INFORM);
    return 0;
}
