// The STUN client.
#include "stun_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CLI.h"
#include "TRF_param.h"
#include "agent_conf.h"
#include "board.h"
#include "comm.h"
#include "crypto.h"
#include "event_list.h"
#include "fixed_str.h"
#include "get_param_val.h"
#include "global_res.h"
#include "logger.h"
#include "random_bytes.h"
#include "udp.h"

// Written once by init_stun.
pthread_t p_stun;

namespace {

constexpr const char *kAddressParam = "InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress";
constexpr const char *kNatParam = "InternetGatewayDevice.ManagementServer.NATDetected";
// Seconds of the fixed pauses.
constexpr int kRetransmitPause = 5;
constexpr int kKeepAlivePause = 2;
constexpr int kBindRetry = 3;
constexpr size_t kIntegritySize = 24; // MESSAGE-INTEGRITY with its header

// Monotonic milliseconds of the last value-change report, and the report
// held back by the notification limit (p_stun only).
long long stun_last_report;
struct HeldReport {
    bool address;
    bool nat;
    long long due; // monotonic milliseconds
};
HeldReport stun_held;

long long mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline (monotonic milliseconds), at least 0.
int ms_until(long long deadline)
{
    const long long left = deadline - mono_ms();
    return left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
}

void put16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

unsigned get16(const unsigned char *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// Appends one attribute at out + *len; false when it does not fit.
bool put_attr(unsigned char *out, size_t size, size_t *len, unsigned type, const void *value, size_t n)
{
    if (*len + 4 + n > size)
        return false;
    put16(out + *len, type);
    put16(out + *len + 2, static_cast<unsigned>(n));
    if (n > 0)
        memcpy(out + *len + 4, value, n);
    *len += 4 + n;
    return true;
}

bool read_addr(const unsigned char *v, size_t n, StunAddr *a)
{
    if (n != 8)
        return false;
    if (v[1] != 1) {
        LOG(LOG_FAIL, MOD_STUN, "Can't support which family is not IPV4\n");
        return false;
    }
    a->present = 1;
    a->port = static_cast<uint16_t>(get16(v + 2));
    a->addr = static_cast<uint32_t>(v[4]) << 24 | static_cast<uint32_t>(v[5]) << 16 |
              static_cast<uint32_t>(v[6]) << 8 | v[7];
    return true;
}

// One attribute of a Binding Response or Binding Error Response.
bool read_attr(unsigned type, const unsigned char *v, size_t n, bool last, StunMsg *m)
{
    switch (type) {
    case STUN_MAPPED_ADDRESS: return read_addr(v, n, &m->mapped);
    case STUN_SOURCE_ADDRESS: return read_addr(v, n, &m->source);
    case STUN_CHANGED_ADDRESS: return read_addr(v, n, &m->changed);
    case STUN_REFLECTED_FROM: return read_addr(v, n, &m->reflected);
    case STUN_MESSAGE_INTEGRITY:
        if (n != 20 || !last)
            return false;
        m->has_integrity = 1;
        return true;
    default: break;
    }
    if (m->type == STUN_BINDING_ERROR && type == STUN_ERROR_CODE) {
        if (n < 4 || v[0] != 0 || v[1] != 0 || n - 4 >= 256)
            return false;
        m->error_class = v[2] & 0x07;
        m->error_number = v[3];
        return true;
    }
    if (m->type == STUN_BINDING_ERROR && type == STUN_UNKNOWN_ATTRIBUTES) {
        if (n / 2 > 20)
            return false;
        m->unknown_count = static_cast<int>(n / 2);
        return true;
    }
    // Attributes of the STUN standards that servers put in responses and
    // this client has no use for: RESPONSE-ADDRESS, CHANGE-REQUEST,
    // USERNAME and PASSWORD (stund echoes the USERNAME of the request) and
    // XOR-MAPPED-ADDRESS (0x0020, sent by stund and by RFC 5389 servers).
    if (type == 0x0002 || type == 0x0003 || type == STUN_USERNAME || type == 0x0007 || type == 0x0020)
        return true;
    if (type < 0x8000) {
        LOG(LOG_FAIL, MOD_STUN, "     Unknow attr!\n");
        return false;
    }
    return true;
}

// Adds "X <OUI> StunError" and posts SEM_INFORM.
void report_stun_error()
{
    std::unique_ptr<char[]> oui(new (std::nothrow) char[BOARD_TEXT_SIZE]());
    int locate[TRF_LOCATE_SLOTS] = {};
    if (oui == nullptr || call_dev_func(oui_dev_func, BOARD_GET, oui.get(), locate) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Invoke dev_func failed.\n");
        return;
    }
    oui[BOARD_TEXT_SIZE - 1] = '\0';
    char code[65];
    (void)snprintf(code, sizeof code, "X %.50s StunError", oui.get());
    if (add_event(code, "") != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Add StunError node in event_list failed\n");
        return;
    }
    sem_post(&SEM_INFORM);
}

// The first IPv4 address of an interface that is up and not a loopback;
// any address when there is none.
in_addr local_address()
{
    in_addr found{};
    found.s_addr = htonl(INADDR_ANY);
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0 ||
            (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
        break;
    }
    freeifaddrs(list);
    return found;
}

// Resolves name to its first IPv4 address. 0 or -1.
int resolve(const char *name, int port, sockaddr_in *out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return -1;
    *out = *reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    out->sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(res);
    return 0;
}

// A UDP socket bound to the local address and port, retrying until the
// bind succeeds; -1 when no socket can be made.
int open_socket(int port, sockaddr_in *local)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG(LOG_FAIL, MOD_STUN, "Set socket error!\n");
        return -1;
    }
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = local_address();
    addr.sin_port = htons(static_cast<uint16_t>(port));
    while (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Bind STUN socket error!\n");
        sleep(kBindRetry);
    }
    socklen_t len = sizeof *local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(local), &len) != 0)
        *local = addr;
    return fd;
}

// What one received datagram means to the request round. Ignored: not a
// usable answer to the request in flight (a UDP connection request, junk, a
// late answer to an earlier request, a refused answer); the wait goes on.
enum class Datagram { Confirmed, Retransmit, Ignored, Fatal };

// A UDP connection request: the first byte a letter.
bool is_udp_request(const unsigned char *message, size_t length)
{
    return length > 0 && ((message[0] >= 'A' && message[0] <= 'Z') || (message[0] >= 'a' && message[0] <= 'z'));
}

// Receives one datagram into buf (STUN_MSG_MAX bytes): its length, or -1
// when the socket fails.
ssize_t receive(int fd, unsigned char *buf)
{
    ssize_t n;
    do {
        n = recv(fd, buf, STUN_MSG_MAX, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        LOG(LOG_FAIL, MOD_STUN, "Receive STUN message error!\n");
    return n;
}

// Receives and handles one datagram.
Datagram take_datagram(int fd, StunState *st, const sockaddr_in *local, const StunConf *conf)
{
    unsigned char buf[STUN_MSG_MAX];
    const ssize_t n = receive(fd, buf);
    if (n < 0)
        return Datagram::Fatal;
    StunMsg msg;
    const int kind = parse_msg(buf, static_cast<size_t>(n), &msg);
    if (kind != 0) {
        if (kind < 0)
            LOG(LOG_FAIL, MOD_STUN, "Parse msg error!\n");
        return Datagram::Ignored;
    }
    const int rc = handle_stun_response(st, &msg, buf, static_cast<size_t>(n), local, conf);
    if (rc < 0) {
        LOG(LOG_FAIL, MOD_STUN, "Handle stun message fail!\n");
        return Datagram::Ignored;
    }
    return rc == 0 ? Datagram::Confirmed : Datagram::Retransmit;
}

// Waits for a datagram until deadline (monotonic milliseconds), sending the
// held-back value-change report when it falls due: 1 a datagram is
// waiting, 0 the deadline has passed, -1 the wait failed (logged).
int wait_datagram(int fd, long long deadline)
{
    for (;;) {
        if (stun_report_wait() == 0)
            (void)send_due_stun_report(); // a failure is logged; the wait goes on
        const int left = ms_until(deadline);
        const int report = stun_report_wait();
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, report >= 0 && report < left ? report : left);
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR) {
            LOG(LOG_FAIL, MOD_STUN, "Select error!\n");
            return -1;
        }
        if (ms_until(deadline) == 0 && stun_report_wait() != 0)
            return 0;
    }
}

// A pause of the request rounds until deadline that goes on reading the
// socket: UDP connection requests are checked as they come, STUN messages
// (nothing is in flight) are dropped. false when the thread must end.
bool pause_serving(int fd, long long deadline)
{
    for (;;) {
        const int ready = wait_datagram(fd, deadline);
        if (ready < 0)
            return false;
        if (ready == 0)
            return true;
        unsigned char buf[STUN_MSG_MAX];
        const ssize_t n = receive(fd, buf);
        if (n < 0)
            return false;
        StunMsg msg;
        if (is_udp_request(buf, static_cast<size_t>(n)) && parse_msg(buf, static_cast<size_t>(n), &msg) < 0)
            LOG(LOG_FAIL, MOD_STUN, "Parse msg error!\n");
    }
}

long long after_ms(long long ms) { return mono_ms() + ms; }

// The send; false on failure.
bool send_request(int fd, const sockaddr_in *server, const unsigned char *req, size_t len)
{
    const ssize_t n = sendto(fd, req, len, 0, reinterpret_cast<const sockaddr *>(server), sizeof *server);
    return n == static_cast<ssize_t>(len);
}

// Where the requests go.
struct Server {
    char name[256];
    sockaddr_in addr;
};

// Server from the settings and the ACS URL. 0 or -1.
int pick_server(const StunConf *conf, Server *out)
{
    AgentConf agent{};
    const int rc = get_agent_conf(&agent);
    char url[sizeof agent.acs_url];
    copy_field(url, sizeof url, agent.acs_url);
    explicit_bzero(&agent, sizeof agent);
    if (rc != 0)
        return -1;
    AcsUrl acs{};
    char host[ACS_HOST_SIZE];
    if (resolve_acs_url(url, &acs, host, sizeof host) != 0)
        return -1;
    // The ACS's host name rather than its first address: STUN is IPv4, and
    // a name may resolve to IPv6 first.
    copy_field(out->name, sizeof out->name, conf->server_address[0] != '\0' ? conf->server_address : host);
    const int port = conf->server_port != 0 ? conf->server_port : atoi(acs.port);
    if (resolve(out->name, port, &out->addr) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "get host error\n");
        return -1;
    }
    copy_field(out->name, sizeof out->name, conf->server_address);
    return 0;
}

// The keep-alive wait after a confirmed binding: false when the thread
// must end.
bool keep_alive(int fd, StunState *st, const sockaddr_in *local, const StunConf *conf)
{
    const long long deadline = after_ms(conf->keep_alive_period * 1000LL);
    for (;;) {
        const int ready = wait_datagram(fd, deadline);
        if (ready < 0)
            return false;
        if (ready == 0)
            break;
        const Datagram d = take_datagram(fd, st, local, conf);
        if (d == Datagram::Fatal)
            return false;
        if (d == Datagram::Retransmit) {
            LOG(LOG_TRACE, MOD_STUN, "Need retransmit!\n");
            const bool busy = st->server_busy == 1;
            st->server_busy = 0;
            return !busy || pause_serving(fd, after_ms(kRetransmitPause * 1000LL));
        }
    }
    LOG(LOG_TRACE, MOD_STUN, "Time out need send request for keep alive and sleep for 2 sec.\n");
    return pause_serving(fd, after_ms(kKeepAlivePause * 1000LL));
}

// The request rounds over one socket. 1: the server changed (start again
// with a new socket); 0: the thread ends. Every wait between two requests
// reads the socket.
int run_rounds(int fd, const sockaddr_in *local, const Server *server, StunState *st)
{
    int failures = 0; // failed rounds in a row
    int credit = 0;   // resends counted as made at the start of a round
    for (;;) {
        StunConf conf;
        if (get_stun_conf(&conf) != 0) {
            LOG(LOG_FAIL, MOD_STUN, "Get STUN info failed\n");
            if (!pause_serving(fd, after_ms(kBindRetry * 1000LL)))
                return 0;
            continue;
        }
        if (conf.server_address[0] != '\0' && strcmp(conf.server_address, server->name) != 0) {
            st->binding_change = 1;
            explicit_bzero(&conf, sizeof conf);
            return 1;
        }
        unsigned char req[512];
        const int len = build_binding_request(st, &conf, req, sizeof req);
        if (len < 0) {
            explicit_bzero(&conf, sizeof conf);
            return 0;
        }
        int resends = credit;
        credit = 0;
        bool sent = send_request(fd, &server->addr, req, static_cast<size_t>(len));
        long long deadline = after_ms(conf.response_wait * 1000LL);
        bool confirmed = false;
        bool alive = true;
        while (sent) {
            // Datagrams that do not answer this request leave the wait
            // running to its end: a new request for each of them would
            // find the answer to the one before it waiting, and so on.
            const int ready = wait_datagram(fd, deadline);
            if (ready < 0)
                break;
            if (ready == 0) {
                LOG(LOG_TRACE, MOD_STUN, "No response from STUN Server!\n");
                if (resends < conf.max_attempts) {
                    ++resends;
                    sent = send_request(fd, &server->addr, req, static_cast<size_t>(len));
                    deadline = after_ms(conf.response_wait * 1000LL);
                    continue;
                }
                report_stun_error();
                const int backoff = stun_backoff(conf.first_backoff, ++failures);
                LOG(LOG_TRACE, MOD_STUN, "no answer: back-off of %d s\n", backoff);
                credit = 1;
                alive = pause_serving(fd, after_ms(backoff * 1000LL));
                break;
            }
            const Datagram d = take_datagram(fd, st, local, &conf);
            if (d == Datagram::Ignored)
                continue;
            if (d == Datagram::Fatal) {
                alive = false;
                break;
            }
            if (d == Datagram::Retransmit) {
                const long long pause = (st->server_busy == 1 ? 2 : 1) * kRetransmitPause * 1000LL;
                st->server_busy = 0;
                alive = pause_serving(fd, after_ms(pause));
            }
            confirmed = d == Datagram::Confirmed;
            break;
        }
        if (!sent)
            LOG(LOG_FAIL, MOD_STUN, "send bing req msg error!\n");
        if (alive && sent && confirmed) {
            failures = 0;
            LOG(LOG_TRACE, MOD_STUN, "binding confirmed\n");
            alive = keep_alive(fd, st, local, &conf);
        }
        explicit_bzero(&conf, sizeof conf);
        if (!sent || !alive)
            return 0;
    }
}

// The body of the STUN thread; it returns when STUN is off or cannot run.
void run_stun_client()
{
    stun_last_report = mono_ms();
    stun_held = HeldReport{};
    StunState st;
    init_stun_state(&st);
    for (;;) {
        StunConf conf;
        if (get_stun_conf(&conf) != 0) {
            LOG(LOG_FAIL, MOD_STUN, "Get STUN info failed\n");
            return;
        }
        const int enabled = conf.enable;
        const int port = conf.local_port;
        Server server{};
        const int picked = enabled == 1 ? pick_server(&conf, &server) : -1;
        explicit_bzero(&conf, sizeof conf);
        if (enabled != 1) {
            LOG(LOG_NOTICE, MOD_STUN, "STUN is disabled\n");
            return;
        }
        if (picked != 0)
            return;
        sockaddr_in local{};
        const int fd = open_socket(port, &local);
        if (fd < 0)
            return;
        char text[INET_ADDRSTRLEN] = "";
        (void)inet_ntop(AF_INET, &server.addr.sin_addr, text, sizeof text);
        LOG(LOG_TRACE, MOD_STUN, "STUN server %s:%d\n", text, ntohs(server.addr.sin_port));
        const int again = run_rounds(fd, &local, &server, &st);
        close(fd);
        if (again != 1)
            return;
    }
}

void *stun_client(void *)
{
    run_stun_client();
    release_thread_stack();
    return nullptr;
}

} // namespace

void init_stun_state(StunState *st)
{
    *st = StunState{};
    st->use_username = 1;
}

int build_binding_request(StunState *st, const StunConf *conf, unsigned char *out, size_t size)
{
    if (size < STUN_HEADER_SIZE || fill_random(st->last_id, sizeof st->last_id) != 0)
        return -1;
    put16(out, STUN_BINDING_REQUEST);
    memcpy(out + 4, st->last_id, STUN_ID_SIZE);
    size_t len = STUN_HEADER_SIZE;
    bool ok = put_attr(out, size, &len, STUN_CONNECTION_REQUEST_BINDING, STUN_CRB_VALUE, 20);
    if (ok && st->binding_change == 1)
        ok = put_attr(out, size, &len, STUN_BINDING_CHANGE, nullptr, 0);
    const size_t ulen = strnlen(conf->username, sizeof conf->username - 1);
    bool with_username = st->use_username == 1 && ulen > 0;
    if (with_username && ulen % 4 != 0) {
        LOG(LOG_FAIL, MOD_STUN, "User name is not the module 4\n");
        with_username = false;
    }
    if (ok && with_username)
        ok = put_attr(out, size, &len, STUN_USERNAME, conf->username, ulen);
    const size_t plen = strnlen(conf->password, sizeof conf->password - 1);
    bool with_integrity = st->use_integrity == 1 && with_username;
    if (with_integrity && plen % 4 != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Password is not the moudle 4\n");
        with_integrity = false;
    }
    if (!ok)
        return -1;
    if (with_integrity) {
        if (len + kIntegritySize > size)
            return -1;
        put16(out + 2, static_cast<unsigned>(len + kIntegritySize - STUN_HEADER_SIZE));
        unsigned char mac[SHA1_DIGEST_SIZE];
        hmac_sha1(out, len, conf->password, plen, mac);
        (void)put_attr(out, size, &len, STUN_MESSAGE_INTEGRITY, mac, sizeof mac);
    }
    put16(out + 2, static_cast<unsigned>(len - STUN_HEADER_SIZE));
    return static_cast<int>(len);
}

int parse_stun_msg(const unsigned char *message, size_t length, StunMsg *m)
{
    *m = StunMsg{};
    if (length < STUN_HEADER_SIZE) {
        LOG(LOG_FAIL, MOD_STUN, "Message too small for header\n");
        return -1;
    }
    if (get16(message + 2) != length - STUN_HEADER_SIZE) {
        LOG(LOG_FAIL, MOD_STUN, "Message length is invalied\n");
        return -1;
    }
    m->type = static_cast<uint16_t>(get16(message));
    memcpy(m->id, message + 4, STUN_ID_SIZE);
    if (m->type != STUN_BINDING_RESPONSE && m->type != STUN_BINDING_ERROR) {
        LOG(LOG_FAIL, MOD_STUN, "msg type doesn't suport!\n");
        return -1;
    }
    size_t at = STUN_HEADER_SIZE;
    while (at < length) {
        if (length - at < 4)
            return -1;
        const unsigned type = get16(message + at);
        const size_t n = get16(message + at + 2);
        at += 4;
        if (n == 0 || n % 4 != 0 || n > length - at)
            return -1;
        if (!read_attr(type, message + at, n, at + n == length, m))
            return -1;
        at += n;
    }
    return 0;
}

int parse_msg(const unsigned char *message, size_t length, StunMsg *result)
{
    *result = StunMsg{};
    if (is_udp_request(message, length))
        return check_udp_request(reinterpret_cast<const char *>(message), length) == 0 ? 1 : -1;
    return parse_stun_msg(message, length, result);
}

int check_HMAC_from_server(const unsigned char *message, size_t length, const char *password)
{
    const size_t plen = strlen(password);
    if (length < STUN_HEADER_SIZE + kIntegritySize || plen % 4 != 0)
        return -1;
    unsigned char mac[SHA1_DIGEST_SIZE];
    hmac_sha1(message, length - kIntegritySize, password, plen, mac);
    unsigned char diff = 0;
    for (size_t i = 0; i < sizeof mac; ++i)
        diff |= static_cast<unsigned char>(mac[i] ^ message[length - sizeof mac + i]);
    explicit_bzero(mac, sizeof mac);
    return diff == 0 ? 0 : -1;
}

int handle_stun_response(StunState *st, const StunMsg *msg, const unsigned char *raw, size_t length,
                         const sockaddr_in *local, const StunConf *conf)
{
    if (memcmp(msg->id, st->last_id, STUN_ID_SIZE) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "id is fail!\n");
        return -1;
    }
    if (msg->type == STUN_BINDING_ERROR) {
        LOG(LOG_TRACE, MOD_STUN, "error answer %d%02d\n", msg->error_class, msg->error_number);
        if (msg->error_class == 4 && (msg->error_number == 1 || msg->error_number == 32)) {
            st->use_integrity = 1;
            return 1;
        }
        if (msg->error_class == 4)
            return msg->error_number == 20 ? 1 : -1;
        if (msg->error_class == 5)
            st->server_busy = 1;
        return 1;
    }
    if (st->use_integrity == 1) {
        if (msg->has_integrity == 0) {
            LOG(LOG_FAIL, MOD_STUN, "doesn't have msg integrity!\n");
            return -1;
        }
        if (check_HMAC_from_server(raw, length, conf->password) != 0) {
            LOG(LOG_FAIL, MOD_STUN, "MessageIntegrity is bad. Sending !\n");
            return -1;
        }
    }
    if (msg->mapped.present == 0) {
        LOG(LOG_FAIL, MOD_STUN, "no MAPPED-ADDRESS\n");
        return -1;
    }
    const bool same = msg->mapped.addr == ntohl(local->sin_addr.s_addr) && msg->mapped.port == ntohs(local->sin_port);
    if (same) {
        if (set_stun_value(&msg->mapped, conf, 0) < 0)
            return -1;
        // The answer confirms the binding: a change announced after a
        // switch of server has reached it.
        st->binding_change = 0;
        return 0;
    }
    const int rc = set_stun_value(&msg->mapped, conf, 1);
    if (rc == 0)
        st->binding_change = 0;
    else if (rc == 1)
        st->binding_change = 1;
    return rc;
}

int stun_backoff(int first, int failures)
{
    int backoff = first < 0 ? 0 : first > STUN_BACKOFF_MAX ? STUN_BACKOFF_MAX : first;
    for (int i = 1; i < failures && backoff < STUN_BACKOFF_MAX; ++i)
        backoff = backoff > STUN_BACKOFF_MAX / 2 ? STUN_BACKOFF_MAX : backoff * 2;
    return backoff;
}

int set_stun_value(const StunAddr *mapped, const StunConf *, int nat_detected)
{
    StunConf stored;
    if (get_stun_conf(&stored) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Get STUN info failed return FAIL\n");
        return -1;
    }
    const int interval = stored.min_notify_interval;
    in_addr a{};
    a.s_addr = htonl(mapped->addr);
    char ip[INET_ADDRSTRLEN] = "";
    (void)inet_ntop(AF_INET, &a, ip, sizeof ip);
    char address[sizeof stored.udp_conn_req_addr];
    (void)snprintf(address, sizeof address, "%s:%d", ip, mapped->port);
    const bool address_changed = strcmp(address, stored.udp_conn_req_addr) != 0;
    const bool nat_changed = stored.nat_detected != nat_detected;
    explicit_bzero(&stored, sizeof stored);
    if (!address_changed && !nat_changed)
        return 0;
    if (store_stun_binding(address, static_cast<uint16_t>(nat_detected)) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "STUN_CONF_FAILED return FAIL\n");
        return -1;
    }
    LOG(LOG_TRACE, MOD_STUN, "public address %s, NAT %d\n", address, nat_detected);
    stun_held.address = stun_held.address || address_changed;
    stun_held.nat = stun_held.nat || nat_changed;
    stun_held.due = stun_last_report + (interval > 0 ? interval * 1000LL : 0);
    if (stun_report_wait() > 0) {
        LOG(LOG_TRACE, MOD_STUN, "value change report held back for %d ms\n", stun_report_wait());
        return address_changed ? 1 : 0;
    }
    if (send_due_stun_report() != 0)
        return -1;
    return address_changed ? 1 : 0;
}

int stun_report_wait(void)
{
    if (!stun_held.address && !stun_held.nat)
        return -1;
    return ms_until(stun_held.due);
}

int send_due_stun_report(void)
{
    if (stun_report_wait() != 0)
        return 0;
    const char *names[2];
    int count = 0;
    if (stun_held.address)
        names[count++] = kAddressParam;
    if (stun_held.nat)
        names[count++] = kNatParam;
    stun_held = HeldReport{};
    stun_last_report = mono_ms();
    pthread_mutex_lock(&tree_lock);
    const int rc = val_changed(names, count);
    pthread_mutex_unlock(&tree_lock);
    if (rc == 2)
        sem_post(&SEM_INFORM);
    if (rc < 0) {
        LOG(LOG_FAIL, MOD_STUN, "call val_changed() failed. return FAIL\n");
        return -1;
    }
    return 0;
}

int init_stun(void)
{
    // With STUN off the thread would end at once; its stack would stay in
    // the C library's cache for good.
    StunConf conf;
    const bool off = get_stun_conf(&conf) == 0 && conf.enable != 1;
    explicit_bzero(&conf, sizeof conf);
    if (off) {
        LOG(LOG_NOTICE, MOD_STUN, "STUN is disabled\n");
        return 0;
    }
    return start_thread_classified(&p_stun, stun_client, nullptr, "p_stun", MOD_STUN);
}
