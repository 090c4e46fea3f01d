// The HTTP connection request server.
#include "conn_req_server.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TRF_param.h"
#include "agent_conf.h"
#include "auth.h"
#include "board.h"
#include "event_list.h"
#include "fixed_str.h"
#include "random_bytes.h"
#include "global_res.h"
#include "logger.h"

// Written once by init_CRS.
pthread_t p_CRS;

// Used by the p_CRS thread only (tests drive verify_conn_req on their own
// thread with no server running).
char crs_nonce[CRS_NONCE_SIZE];
int crs_fail_count;

// The listening socket, -1 when none; atomic accesses only (the orderly
// stop closes it from the main thread).
static int crs_listen_fd = -1;

namespace {

constexpr const char *kRealm = "DigAuth";
constexpr const char *kAlgorithm = "MD5";
constexpr const char *kQop = "auth";
constexpr const char *kDomain = "/";
constexpr const char *kBody = "Connection Request OK";
constexpr int kRequestPathId = 0; // the request path is "/%d" of this
// H(entity-body) of a GET without a body, for the auth-int form of H(A2)
// (which is refused, but computed over valid input).
constexpr const char *kEmptyBodyHash = "d41d8cd98f00b204e9800998ecf8427e";
// RFC 4648 Base64 alphabet, from which nonces are drawn.
constexpr char kNonceAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kFirstLineMax = 511;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads the next blank-separated word of [p, end) into out (size bytes).
// Returns the position after it, or nullptr when the word does not fit.
const char *next_word(const char *p, const char *end, char *out, size_t size)
{
    while (p < end && is_blank(*p))
        ++p;
    const char *start = p;
    while (p < end && !is_blank(*p))
        ++p;
    const size_t n = static_cast<size_t>(p - start);
    if (n >= size)
        return nullptr;
    memcpy(out, start, n);
    out[n] = '\0';
    return p;
}

// The end of the line that starts at p: its '\r' or '\n', or end.
const char *line_end(const char *p, const char *end)
{
    while (p < end && *p != '\r' && *p != '\n')
        ++p;
    return p;
}

// Stores one Digest value by name; unknown names are logged and skipped.
void store_digest_value(ConnReq *req, const char *name, const char *value)
{
    struct {
        const char *name;
        char *field;
    } const fields[] = {
        {"username", req->username}, {"realm", req->realm}, {"qop", req->qop},
        {"algorithm", req->algorithm}, {"uri", req->uri}, {"nonce", req->nonce},
        {"nc", req->nc}, {"cnonce", req->cnonce}, {"response", req->response},
    };
    for (const auto &f : fields) {
        if (strcmp(name, f.name) == 0) {
            copy_field(f.field, CRS_VALUE_SIZE, value);
            return;
        }
    }
    LOG(LOG_TRACE, MOD_SESSION, "unrecognized: %s=%s\n", name, value);
}

// The Digest values after the scheme word of an Authorization value.
int parse_digest_header(const char *p, const char *end, ConnReq *req)
{
    while (p < end && is_blank(*p))
        ++p;
    if (static_cast<size_t>(end - p) < 6 || strncmp(p, "Digest", 6) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Not a digest authorization.\n");
        return -1;
    }
    p += 6;
    char name[64];
    char value[CRS_VALUE_SIZE];
    bool quoted = false;
    while (p != nullptr && p < end) {
        name[0] = '\0';
        value[0] = '\0';
        p = next_auth_param(p, end, name, sizeof name, value, sizeof value, &quoted);
        if (p != nullptr && name[0] != '\0')
            store_digest_value(req, name, value);
    }
    if (req->algorithm[0] == '\0')
        copy_field(req->algorithm, sizeof req->algorithm, kAlgorithm);
    req->has_auth = 1;
    return 0;
}

// The text of ctime for now, without its newline.
void http_date(char out[32])
{
    const time_t now = time(nullptr);
    if (ctime_r(&now, out) == nullptr)
        out[0] = '\0';
    out[strcspn(out, "\n")] = '\0';
}

// Writes the whole answer; -1 when the peer took less.
int send_answer(int sock, const char *text, size_t len)
{
    ssize_t n;
    do {
        n = send(sock, text, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) != len) {
        LOG(LOG_FAIL, MOD_SESSION, "Write error to socket %d.\n", sock);
        return -1;
    }
    return 0;
}

// A fresh nonce of CRS_NONCE_SIZE - 1 Base64 characters from the system's
// random source. 0 or -1.
int make_nonce(char *out)
{
    uint32_t r[CRS_NONCE_SIZE - 1];
    if (fill_random(r, sizeof r) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "No random bytes for a nonce.\n");
        return -1;
    }
    // A 31-bit random value r picks position floor(r / 2^31 * 64).
    for (size_t i = 0; i < CRS_NONCE_SIZE - 1; ++i)
        out[i] = kNonceAlphabet[(r[i] & 0x7fffffffu) >> 25];
    out[CRS_NONCE_SIZE - 1] = '\0';
    return 0;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool same_secret_text(const char *a, const char *b, size_t size)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < size; ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
        if (a[i] == '\0' || b[i] == '\0')
            break;
    }
    return diff == 0;
}

// The Digest check of an Authorization header against agent.conf: 1 when it
// authenticates, 0 when not, -1 when agent.conf cannot be read.
int digest_matches(const ConnReq *req)
{
    AgentConf conf{};
    if (get_agent_conf(&conf) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Invoke get_agent_conf failed.\n");
        explicit_bzero(&conf, sizeof conf);
        return -1;
    }
    char ha1[33];
    char expected[33];
    DigestCalcHA1(req->algorithm, req->username, req->realm, conf.conn_req_password, req->nonce, req->cnonce, ha1);
    DigestCalcResponse(ha1, req->nonce, req->nc, req->cnonce, req->qop, "GET", req->uri, kEmptyBodyHash, expected);
    const bool ok = strcmp(req->username, conf.conn_req_username) == 0 && strcmp(req->realm, kRealm) == 0 &&
                    crs_nonce[0] != '\0' && strcmp(req->nonce, crs_nonce) == 0 &&
                    strcmp(req->algorithm, kAlgorithm) == 0 && strcmp(req->qop, kQop) == 0 &&
                    same_secret_text(req->response, expected, sizeof expected);
    explicit_bzero(&conf, sizeof conf);
    explicit_bzero(ha1, sizeof ha1);
    return ok ? 1 : 0;
}

int answer_ok(int sock)
{
    char date[32];
    http_date(date);
    char out[512];
    const int n = snprintf(out, sizeof out,
                           "HTTP/1.1 200 OK\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"
                           "Content-Length: %d\r\nConnection: close\r\n"
                           "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\n%s",
                           date, static_cast<int>(strlen(kBody)), kBody);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out)
        return -1;
    return send_answer(sock, out, static_cast<size_t>(n));
}

int answer_challenge(int sock)
{
    if (make_nonce(crs_nonce) != 0)
        return -1;
    char date[32];
    http_date(date);
    char out[768];
    const int n = snprintf(out, sizeof out,
                           "HTTP/1.1 401 Authorization Required\r\nDate: %s\r\n"
                           "Server: Apache/2.0.40 (Red Hat Linux)\r\n"
                           "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=%s, domain=\"%s\", "
                           "qop=\"%s\"\r\nVary: accept-language\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\n"
                           "Connection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n",
                           date, kRealm, crs_nonce, kAlgorithm, kDomain, kQop);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out)
        return -1;
    return send_answer(sock, out, static_cast<size_t>(n));
}

// A request that did not authenticate. One without credentials is how
// every client starts: it is challenged at once with a new nonce. Of those
// whose answer failed the check, the first in a row is closed unanswered,
// the second is challenged with a new nonce.
int not_authenticated(int sock, bool had_credentials)
{
    if (had_credentials && ++crs_fail_count == 1)
        return 1;
    crs_fail_count = 0;
    return answer_challenge(sock) == 0 ? 1 : -1;
}

// Opens the firewall for the port through the device library. 0 or -1.
int open_firewall(int port)
{
    char cmd[96];
    const int n = snprintf(cmd, sizeof cmd, "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport %d", port);
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd)
        return -1;
    dlerror();
    auto fn = reinterpret_cast<board_text_fn>(handle != nullptr ? dlsym(handle, dev_sys_cmd) : nullptr);
    if (fn == nullptr) {
        const char *err = dlerror();
        LOG(LOG_FAIL, MOD_SESSION, "ERROR : %s\n", err != nullptr ? err : dev_sys_cmd);
        return -1;
    }
    return fn(cmd) == 0 ? 0 : -1;
}

// A TCP socket for the listener: IPv6 accepting IPv4 as well (v4-mapped),
// or IPv4 alone when the kernel has no IPv6. *v6 says which.
int listen_socket(bool *v6)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = errno;
    const int off = 0;
    if (fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        err = errno;
        close(fd);
        fd = -1;
    }
    *v6 = fd >= 0;
    if (fd < 0) {
        LOG(LOG_NOTICE, MOD_SESSION, "no dual-stack IPv6 socket (%s): listening on IPv4 only\n", strerror(err));
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    return fd;
}

// The listening socket on port, on every IPv6 and IPv4 address; -1 when it
// cannot be made.
int listen_on(int port)
{
    bool v6 = false;
    const int fd = listen_socket(&v6);
    if (fd < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Create listen socket fd error.\n");
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Set socket opt error.\n");
        close(fd);
        return -1;
    }
    sockaddr_in addr4{};
    addr4.sin_family = AF_INET;
    addr4.sin_addr.s_addr = htonl(INADDR_ANY);
    addr4.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_any;
    addr6.sin6_port = htons(static_cast<uint16_t>(port));
    const auto *addr = v6 ? reinterpret_cast<const sockaddr *>(&addr6) : reinterpret_cast<const sockaddr *>(&addr4);
    const socklen_t len = v6 ? sizeof addr6 : sizeof addr4;
    while (bind(fd, addr, len) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Bind listen socket error.\n");
        sleep(3);
    }
    if (listen(fd, 1) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "listening on socket error.\n");
        close(fd);
        return -1;
    }
    LOG(LOG_TRACE, MOD_SESSION, "connection request server takes %s\n", v6 ? "IPv6 and IPv4" : "IPv4 only");
    LOG(LOG_TRACE, MOD_SESSION, "connection request server listens on port %d\n", port);
    return fd;
}

// Errors of accept that belong to one connection that has already gone,
// not to the listening socket; the next one is taken.
bool transient_accept_error(int err)
{
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// A client that sends nothing must not hold the only server thread.
void bound_client_time(int sock)
{
    timeval tv{};
    tv.tv_sec = CRS_READ_TIMEOUT;
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void *conn_req_ser(void *)
{
    AgentConf conf{};
    const int rc = get_agent_conf(&conf);
    const int port = conf.conn_req_port;
    explicit_bzero(&conf, sizeof conf);
    if (rc != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Invoke get_agent_conf failed.\n");
        return nullptr;
    }
    if (open_firewall(port) != 0)
        return nullptr;
    const int fd = listen_on(port);
    if (fd < 0)
        return nullptr;
    __atomic_store_n(&crs_listen_fd, fd, __ATOMIC_SEQ_CST);
    for (;;) {
        release_thread_stack(); // what start-up or the last request touched
        const int client = accept(fd, nullptr, nullptr);
        if (client < 0) {
            if (transient_accept_error(errno))
                continue;
            LOG(LOG_FAIL, MOD_SESSION, "accept error.\n");
            close_crs_socket();
            return nullptr;
        }
        bound_client_time(client);
        const int result = verify_conn_req(client);
        if (result == 0) {
            if (add_event("6 CONNECTION REQUEST", "") == 0) {
                LOG(LOG_TRACE, MOD_SESSION, "event 6 CONNECTION REQUEST added, post SEM_INFORM\n");
                sem_post(&SEM_INFORM);
            } else {
                LOG(LOG_FAIL, MOD_SESSION, "Add CONNECTION REQUEST node in event_list failed\n");
            }
        } else if (result == -1) {
            LOG(LOG_FAIL, MOD_SESSION, "Invoke verify_conn_req() error.\n");
        }
        close(client);
    }
}

} // namespace

int parse_conn_req(const char *text, size_t len, ConnReq *req)
{
    *req = ConnReq{};
    const char *end = text + strnlen(text, len);
    const char *eol = line_end(text, end);
    const char *first_end = eol - text > kFirstLineMax ? text + kFirstLineMax : eol;
    const char *p = next_word(text, first_end, req->method, sizeof req->method);
    if (p == nullptr || strcmp(req->method, "GET") != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "NOT GET request.\n");
        return -1;
    }
    char wanted[16];
    (void)snprintf(wanted, sizeof wanted, "/%d", kRequestPathId);
    if (next_word(p, first_end, req->path, sizeof req->path) == nullptr || strcmp(req->path, wanted) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Request path refused.\n");
        return -1;
    }
    static const char kHeader[] = "Authorization:";
    const size_t header_len = sizeof kHeader - 1;
    for (const char *line = eol; line < end;) {
        while (line < end && (*line == '\r' || *line == '\n'))
            ++line;
        const char *stop = line_end(line, end);
        if (static_cast<size_t>(stop - line) >= header_len && strncasecmp(line, kHeader, header_len) == 0)
            return parse_digest_header(line + header_len, stop, req);
        line = stop;
    }
    return 0;
}

int verify_conn_req(int sock)
{
    char buf[CRS_REQUEST_MAX + 1];
    ssize_t n;
    do {
        n = recv(sock, buf, CRS_REQUEST_MAX, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Read error from %d.\n", sock);
        crs_fail_count = 0;
        return -1;
    }
    buf[n] = '\0';
    ConnReq req{};
    if (parse_conn_req(buf, static_cast<size_t>(n), &req) != 0) {
        crs_fail_count = 0;
        return -1;
    }
    if (req.has_auth == 1) {
        const int match = digest_matches(&req);
        if (match < 0) {
            crs_fail_count = 0;
            return -1;
        }
        if (match == 1) {
            if (answer_ok(sock) != 0) {
                crs_fail_count = 0;
                return -1;
            }
            crs_fail_count = 0;
            return 0;
        }
        LOG(LOG_TRACE, MOD_SESSION, "Digest authenticate failed\n");
    }
    const int rc = not_authenticated(sock, req.has_auth == 1);
    if (rc == -1)
        crs_fail_count = 0;
    return rc;
}

void close_crs_socket(void)
{
    const int fd = __atomic_exchange_n(&crs_listen_fd, -1, __ATOMIC_SEQ_CST);
    if (fd >= 0) {
        (void)shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

int init_CRS(void)
{
    return start_thread_classified(&p_CRS, conn_req_ser, nullptr, "p_CRS", MOD_SESSION);
}
