// The ACS connection against a loopback peer that plays the ACS at the
// socket level: URL parsing and resolution, connect and its failures, the
// send and receive threads, the stop protocol (the connection slot
// SEM_CONNECTED comes back exactly once whatever ends a connection) and the
// retry schedule.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent_conf.h"
#include "cfgdb.h"
#include "comm.h"
#include "event_list.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "qbuf.h"
#include "tls.h"

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Polls pred every 10 ms for up to 15 s; its last value.
bool eventually(const std::function<bool()> &pred)
{
    for (int i = 0; i < 1500; ++i) {
        if (pred())
            return true;
        usleep(10000);
    }
    return pred();
}

pthread_t thread_handle(const pthread_t *h) { return __atomic_load_n(h, __ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------- set-up

// Process-wide: a temporary ROUTER_ROOT that is also the configuration
// directory, and the global resources init_cpe would create.
class CommEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quillon-comm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("ROUTER_ROOT", root_.c_str(), 1);
        const std::string dir = root_ + "/";
        copy_field(conf_dir, sizeof conf_dir, dir.c_str());
        copy_field(log_dir, sizeof log_dir, dir.c_str());
        ASSERT_EQ(init_conf_path(), 0);
        ASSERT_EQ(init_logger(), 0);
        log_out_mode = 0;
        ASSERT_EQ(sem_init(&SEM_SEND, 0, 0), 0);
        ASSERT_EQ(sem_init(&SEM_RECV, 0, 0), 0);
        ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
        ASSERT_EQ(sem_init(&SEM_CONNECTED, 0, 1), 0);
        ASSERT_EQ(sem_init(&SEM_HANDLER_ABORT, 0, 0), 0);
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(init_try_time(), 0);
        set_max_try_time(3);
        ASSERT_EQ(init_list_member(&empty_qbuf_list), 0);
        ASSERT_EQ(init_list_member(&send_qbuf_list), 0);
        ASSERT_EQ(init_list_member(&recv_qbuf_list), 0);
        ASSERT_EQ(empty_qbuf_list.create(&empty_qbuf_list, 8), 0);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    std::string root_;
};

[[maybe_unused]] const auto *const comm_env = ::testing::AddGlobalTestEnvironment(new CommEnvironment);

int sem_value(sem_t *s)
{
    int v = -1;
    sem_getvalue(s, &v);
    return v;
}

// Waits up to seconds for a post of s; true when taken.
bool timed_wait(sem_t *s, int seconds)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += seconds;
    for (;;) {
        if (sem_timedwait(s, &ts) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void drain(sem_t *s)
{
    while (sem_trywait(s) == 0) {
    }
}

bool has_event(const char *code)
{
    pthread_mutex_lock(&event_list_lock);
    bool found = false;
    for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
        found = found || strcmp(n->code, code) == 0;
    pthread_mutex_unlock(&event_list_lock);
    return found;
}

void set_acs_url(const std::string &url)
{
    AgentConf conf{};
    copy_field(conf.acs_url, sizeof conf.acs_url, url.c_str());
    conf.max_try_time = 3;
    ASSERT_EQ(set_agent_conf(&conf), 0);
}

void set_redirect(int flag, const char *addr)
{
    const int h = open_cfgdb(nullptr, 0);
    ASSERT_GT(h, 0);
    ASSERT_GE(write_cfgdb(h, 0x300214u, &flag, 4, CDB_W_ZERO), 0);
    ASSERT_GE(write_cfgdb(h, 0x300213u, addr, static_cast<int>(strlen(addr) + 1), CDB_W_ZERO), 0);
    close_cfgdb(h);
}

// A listening socket on 127.0.0.1 (or ::1 for AF_INET6), on *port, or on
// a port chosen by the system when *port is 0.
int listen_loopback(int backlog, int *port, int family = AF_INET)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<in_port_t>(*port));
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<in_port_t>(*port));
        len = sizeof *a;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

// A port that was bound and closed again: nothing listens there.
int refused_port()
{
    int port = 0;
    const int fd = listen_loopback(1, &port);
    close(fd);
    return port;
}

// A listener with a backlog of 0 and one connection waiting in its accept
// queue: further SYNs are dropped, so a connect to it never completes.
class FullListener {
public:
    explicit FullListener(int port = 0) : port_(port)
    {
        listener_ = listen_loopback(0, &port_);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<in_port_t>(port_));
        ready_ = listener_ >= 0 && connect(filler_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~FullListener()
    {
        close(filler_);
        close(listener_);
    }
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;
    bool ready() const { return ready_; }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

std::string url_for(int port, const char *path = "/acs") { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Reads until the end of a header block (or EOF); what was read.
std::string read_request(int fd)
{
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Waits (bounded) until the agent closes its end; true on EOF.
bool wait_eof(int fd, int seconds = 15)
{
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0)
            return false;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

void send_all(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

// The ACS side: accepts one connection and runs serve on it in a thread.
class Peer {
public:
    explicit Peer(std::function<void(int)> serve, int backlog = 4, int family = AF_INET)
        : serve_(std::move(serve))
    {
        listen_fd_ = listen_loopback(backlog, &port_, family);
        thread_ = std::thread([this] { run(); });
    }
    ~Peer()
    {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int port() const { return port_; }
    bool accepted() const { return accepted_; }
    // Waits (bounded) until the peer has accepted the connection.
    bool wait_accepted() const
    {
        return eventually([this] { return accepted_.load(); });
    }
    bool wait_saw_eof() const
    {
        return eventually([this] { return saw_eof_.load(); });
    }
    bool saw_eof() const { return saw_eof_; }
    std::string request() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return request_;
    }
    // Serve helpers record what they saw here.
    void note_request(std::string r)
    {
        std::lock_guard<std::mutex> hold(lock_);
        request_ = std::move(r);
    }
    void note_eof(bool eof) { saw_eof_ = eof; }

private:
    void run()
    {
        for (int i = 0; i < 100 && !stop_; ++i) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            accepted_ = true;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            serve_(fd);
            close(fd);
            return;
        }
    }

    std::function<void(int)> serve_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    std::atomic<bool> saw_eof_{false};
    mutable std::mutex lock_;
    std::string request_; // guarded by lock_
};

const std::string kRequest = "POST /acs HTTP/1.1\r\nHost:127.0.0.1\r\nContent-Length:0\r\n\r\n";

// Plays the session handler: queue a message for the send thread.
void queue_send(const std::string &text)
{
    Qbuf *b = empty_qbuf_list.take(&empty_qbuf_list);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->set_text(b, text.c_str()), 0);
    send_qbuf_list.append(&send_qbuf_list, b);
    sem_post(&SEM_SEND);
}

// Plays the session handler: the next received buffer's text and whether
// one came at all; the buffer goes back to the empty queue.
bool next_received(std::string *text)
{
    if (!timed_wait(&SEM_RECV, 15))
        return false;
    Qbuf *b = recv_qbuf_list.take(&recv_qbuf_list);
    if (b == nullptr)
        return false;
    EXPECT_LT(strnlen(b->data, QBUF_DATA_SIZE), static_cast<size_t>(QBUF_DATA_SIZE));
    *text = b->data;
    empty_qbuf_list.append(&empty_qbuf_list, b);
    return true;
}

int thread_creations;
int fail_creation_at; // 1: p_recv, 2: p_send

int failing_create(pthread_t *thread, void *(*start)(void *), void *arg, int *err)
{
    if (++thread_creations == fail_creation_at) {
        *err = EAGAIN;
        return THREAD_CREATE_FAILED;
    }
    return create_detached_thread(thread, start, arg, err);
}

class CommSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        comm_connect_timeout = 20;
        comm_send_timeout = 20;
        comm_recv_timeout = 40;
        comm_thread_create = create_detached_thread;
        reset_retry_state();
        set_redirect(0, "");
        ASSERT_EQ(sem_value(&SEM_CONNECTED), 1);
    }

    static void reset_retry_state()
    {
        inform_retry = 0;
        (void)del_event("M RETRY CONNECT");
        drain(&SEM_INFORM);
    }

    // The connection is over: its threads are gone, the socket is closed,
    // and SEM_CONNECTED was given back exactly once.
    static void expect_slot_back_once()
    {
        (void)eventually([] {
            return sem_value(&SEM_CONNECTED) >= 1 && thread_handle(&p_send) == 0 && thread_handle(&p_recv) == 0;
        });
        usleep(300000); // room for a second, wrong post to show
        EXPECT_EQ(sem_value(&SEM_CONNECTED), 1);
        EXPECT_EQ(thread_handle(&p_send), 0u);
        EXPECT_EQ(thread_handle(&p_recv), 0u);
        EXPECT_EQ(sockfd, -1);
        EXPECT_EQ(empty_qbuf_list.count_of(&empty_qbuf_list) + send_qbuf_list.count_of(&send_qbuf_list) +
                      recv_qbuf_list.count_of(&recv_qbuf_list),
                  8);
    }

    // A failed start: the retry is scheduled (first attempt: 5-10 s).
    static void expect_retry_scheduled()
    {
        EXPECT_EQ(inform_retry, 1);
        EXPECT_TRUE(has_event("M RETRY CONNECT"));
        EXPECT_EQ(sem_value(&SEM_INFORM), 1);
        EXPECT_GE(retry_interval, 5);
        EXPECT_LE(retry_interval, 10);
    }
};

// ---------------------------------------------------------------- URL

TEST(AcsUrl, SplitTable)
{
    struct Case {
        const char *url;
        int rc;
        const char *host, *port, *path;
        int scheme, no_port;
    } const cases[] = {
        {"http://192.0.2.1:81/cwmp", 0, "192.0.2.1", "81", "/cwmp", 0, 0},
        {"http://192.0.2.1", 0, "192.0.2.1", "80", "/", 0, 1},
        {"192.0.2.1:88/acs", 0, "192.0.2.1", "88", "/acs", -1, 0},
        {"192.0.2.1/acs", 0, "192.0.2.1", "443", "/acs", -1, 1},
        {"https://192.0.2.1/acs", 0, "192.0.2.1", "443", "/acs", 1, 1},
        {"https://192.0.2.1:8443", 0, "192.0.2.1", "8443", "/", 1, 0},
        {"192.0.2.1:99", 0, "192.0.2.1", "99", "/", -1, 0},
        {"acs.example.org", 0, "acs.example.org", "443", "/", -1, 1},
        // The scheme may stand anywhere; what comes before it is dropped.
        {"URL=http://acs.example.org:7547/a/b?x=1", 0, "acs.example.org", "7547", "/a/b?x=1", 0, 0},
        {" https://h/p", 0, "h", "443", "/p", 1, 1},
        // A ":" inside the path is no port.
        {"http://192.0.2.1/a:b", 0, "192.0.2.1", "80", "/a:b", 0, 1},
        {"http://h:/x", 0, "h", "", "/x", 0, 0},
        // IPv6 literals in brackets: the host without them, the port after.
        {"http://[2001:db8::1]:7547/acs", 0, "2001:db8::1", "7547", "/acs", 0, 0},
        {"http://[::1]/x", 0, "::1", "80", "/x", 0, 1},
        {"https://[::1]", 0, "::1", "443", "/", 1, 1},
        {"[::ffff:192.0.2.1]:88/acs", 0, "::ffff:192.0.2.1", "88", "/acs", -1, 0},
        {"http://[2001:db8::1]/a:b]", 0, "2001:db8::1", "80", "/a:b]", 0, 1},
        // Malformed brackets and non-addresses in them.
        {"http://[::1/acs", -1, "", "", "", 0, 0},
        {"http://[::1]x/acs", -1, "", "", "", 0, 0},
        {"http://[::1]x:80", -1, "", "", "", 0, 0},
        {"http://[]/", -1, "", "", "", 0, 0},
        {"http://[acs.example.org]/", -1, "", "", "", 0, 0},
        {"http://[192.0.2.1]/", -1, "", "", "", 0, 0},
        {"http://[fe80::1%eth0]/", -1, "", "", "", 0, 0},
        {"http://::1]/", -1, "", "", "", 0, 0},
        {"http://a[b]/", -1, "", "", "", 0, 0},
        {"http://[1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17]/", -1, "", "", "", 0, 0},
        {"", -1, "", "", "", 0, 0},
        {"http://", -1, "", "", "", 0, 0},
        {"http://:80/acs", -1, "", "", "", 0, 0},
        {"/acs", -1, "", "", "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        AcsUrl out{};
        char host[ACS_HOST_SIZE] = "x";
        ASSERT_EQ(split_acs_url(c.url, &out, host, sizeof host), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_STREQ(host, c.host);
        EXPECT_STREQ(out.port, c.port);
        EXPECT_STREQ(out.path, c.path);
        EXPECT_EQ(out.scheme, c.scheme);
        EXPECT_EQ(out.no_port, c.no_port);
    }
}

TEST(AcsUrl, ResolvesAndFlagsTheDefaultUrl)
{
    AcsUrl out{};
    char host[ACS_HOST_SIZE] = "";
    ASSERT_EQ(dev_get_acs_ip_path("http://localhost:8080/cwmp", &out, host, sizeof host), 0);
    EXPECT_STREQ(out.ip, "127.0.0.1");
    EXPECT_STREQ(host, "localhost");
    EXPECT_STREQ(out.port, "8080");
    EXPECT_STREQ(out.path, "/cwmp");
    EXPECT_EQ(solve_Tamarin, 0);

    ASSERT_EQ(dev_get_acs_ip_path("192.0.2.1", &out, nullptr, 0), 0);
    EXPECT_STREQ(out.ip, "192.0.2.1");

    // The widest IPv6 literal fits the address field whole.
    const char *const v6[] = {"::1", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"};
    for (const char *a : v6) {
        const std::string url = std::string("http://[") + a + "]:7547/acs";
        ASSERT_EQ(dev_get_acs_ip_path(url.c_str(), &out, host, sizeof host), 0) << a;
        EXPECT_STREQ(host, a);
        in6_addr want{};
        in6_addr got{};
        ASSERT_EQ(inet_pton(AF_INET6, a, &want), 1);
        ASSERT_EQ(inet_pton(AF_INET6, out.ip, &got), 1) << out.ip;
        EXPECT_EQ(memcmp(&want, &got, sizeof want), 0);
    }

    // The default URL sets the flag whether or not its host resolves.
    (void)dev_get_acs_ip_path(DEFAULT_ACS_URL, &out, nullptr, 0);
    EXPECT_EQ(solve_Tamarin, 1);
    (void)dev_get_acs_ip_path(DEFAULT_ACS_URL "/", &out, nullptr, 0);
    EXPECT_EQ(solve_Tamarin, 0);
}

TEST(AcsUrl, FailureMessages)
{
    struct Case {
        const char *url;
        const char *message;
    } const cases[] = {
        {"", "The ACS URL is empty\n"},
        {"http://no-such-host.invalid", "gethostbyname unsuccessfully.\n"},
        {"http://no-such-host.invalid:81", "gethostbyname unsuccessfully.\n"},
        {"http://no-such-host.invalid/acs", "gethostname unsuccessfully.\n"},
        {"http://[::1/acs", "bad host in the URL: \"[\" without \"]\"\n"},
        {"http://[::1]x/acs", "bad host in the URL: text after \"]\"\n"},
        {"http://[acs.example.org]/", "bad host in the URL: no IPv6 address in the brackets\n"},
        {"http://a]b/", "bad host in the URL: a bracket inside the host\n"},
    };
    def_level = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        AcsUrl out{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(dev_get_acs_ip_path(c.url, &out, nullptr, 0), -1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(log, std::string("): ") + c.message));
    }
}

// URLs of 1000 characters: every field stays within its size (the run
// under AddressSanitizer catches a write past one).
TEST(AcsUrl, LongUrlsStayInsideTheirFields)
{
    const std::string long_path = "http://127.0.0.1/" + std::string(983, 'p');
    const std::string long_port = "http://127.0.0.1:" + std::string(980, '9') + "/acs";
    const std::string long_host = "http://" + std::string(993, 'h');
    const std::string long_noscheme = std::string(1000, 'x');
    ASSERT_EQ(long_path.size(), 1000u);

    AcsUrl out{};
    char host[ACS_HOST_SIZE];
    ASSERT_EQ(dev_get_acs_ip_path(long_path.c_str(), &out, host, sizeof host), 0);
    EXPECT_EQ(std::string(out.path), "/" + std::string(98, 'p'));
    EXPECT_STREQ(out.ip, "127.0.0.1");

    ASSERT_EQ(split_acs_url(long_port.c_str(), &out, host, sizeof host), 0);
    EXPECT_EQ(std::string(out.port), std::string(63, '9'));
    EXPECT_STREQ(out.path, "/acs");

    // A host name longer than any DNS name is refused rather than cut to
    // another name.
    EXPECT_EQ(split_acs_url(long_host.c_str(), &out, host, sizeof host), -1);
    EXPECT_EQ(split_acs_url(long_noscheme.c_str(), &out, host, sizeof host), -1);

    // A small host buffer of the caller is filled cut.
    char small[5];
    ASSERT_EQ(split_acs_url("http://acs.example.org/", &out, small, sizeof small), 0);
    EXPECT_STREQ(small, "acs.");
}

TEST(AcsUrl, HostOfUrlsAndHostHeaders)
{
    const struct {
        const char *host, *text;
    } rows[] = {{"::1", "[::1]"}, {"2001:db8::1", "[2001:db8::1]"}, {"192.0.2.1", "192.0.2.1"},
                {"acs.example.org", "acs.example.org"}};
    for (const auto &r : rows) {
        char out[ACS_IP_SIZE + 2];
        EXPECT_TRUE(url_host(r.host, out, sizeof out));
        EXPECT_STREQ(out, r.text);
    }
    char small[5];
    EXPECT_FALSE(url_host("::1", small, sizeof small));
    EXPECT_STREQ(small, "");
}

// ---------------------------------------------------------------- connect

TEST(Connect, SchemesAndPorts)
{
    Peer peer([](int) {});
    char port[HTTP_PORT_SIZE];
    struct Case {
        int scheme, no_port;
        std::string port;
        int rc;
        const char *port_after;
    } const cases[] = {
        {0, 0, std::to_string(peer.port()), 0, nullptr},
        {1, 0, std::to_string(peer.port()), tls_available() ? 0 : -1, nullptr}, // https: TCP, or no TLS
        {7, 0, std::to_string(peer.port()), -1, nullptr}, // unknown scheme
        {-1, 1, "443", -1, "80"},                         // no scheme, no port: 80
        {-1, 0, std::to_string(refused_port()), -1, nullptr},
        {0, 0, "http", -1, nullptr},
        {0, 0, "70000", -1, nullptr},
        {0, 0, "", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port + " scheme " + std::to_string(c.scheme));
        copy_field(port, sizeof port, c.port.c_str());
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // Port 80 on this machine may or may not listen; only the rewrite
        // of the port matters in that row.
        const int rc = connect_auth(&fd, "127.0.0.1", port, sizeof port, c.scheme, c.no_port);
        if (c.port_after != nullptr)
            EXPECT_STREQ(port, c.port_after);
        else
            EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            // Blocking again after the connect.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        }
        close(fd);
    }
    EXPECT_TRUE(peer.wait_accepted());
}

// A listener whose accept queue is full drops the SYN: the connect never
// completes and gives up after the connect time-out.
TEST(Connect, TimesOut)
{
    FullListener full;
    ASSERT_TRUE(full.ready());
    const int port = full.port();
    comm_connect_timeout = 1;
    def_level = 4;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_socket_http_mode("127.0.0.1", std::to_string(port).c_str(), &fd), -1);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "): Connect Timeout\n"));
    comm_connect_timeout = 20;
    close(fd);
}

// The resolver of the tests: the name "multi.test" has the addresses of
// multi_addresses, in that order; any other name goes to getaddrinfo.
std::vector<std::string> multi_addresses;

int multi_resolve(const char *host, const char *service, const addrinfo *hints, addrinfo **res)
{
    if (strcmp(host, "multi.test") != 0)
        return getaddrinfo(host, service, hints, res);
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo **tail = res;
    *res = nullptr;
    for (const std::string &a : multi_addresses) {
        if (const int rc = getaddrinfo(a.c_str(), service, &numeric, tail); rc != 0)
            return rc;
        while (*tail != nullptr)
            tail = &(*tail)->ai_next;
    }
    return 0;
}

// The family of the peer of a connected socket.
int peer_family(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0 ? ss.ss_family : -1;
}

// A name with an IPv6 and an IPv4 address: the connect tries them in the
// resolver's order and ends on the first that accepts; one that never
// answers uses only its share of the time-out, and the whole stays within
// it.
TEST(Connect, EveryAddressInTurn)
{
    int port = 0;
    const int probe = listen_loopback(1, &port);
    ASSERT_GE(probe, 0);
    close(probe);
    struct Case {
        const char *why;
        std::vector<std::string> addresses;
        int v4, v6; // what listens on port: 0 nothing, 1 a server, 2 a full queue (v4 only)
        int family; // of the connected peer; -1 for a failure
    } const cases[] = {
        {"v6 refused, v4 accepts", {"::1", "127.0.0.1"}, 1, 0, AF_INET},
        {"v4 refused, v6 accepts", {"127.0.0.1", "::1"}, 0, 1, AF_INET6},
        {"both accept: the first", {"::1", "127.0.0.1"}, 1, 1, AF_INET6},
        {"v4 never answers, v6 accepts", {"127.0.0.1", "::1"}, 2, 1, AF_INET6},
        {"v4 never answers, v6 refused", {"127.0.0.1", "::1"}, 2, 0, -1},
        {"nothing listens", {"::1", "127.0.0.1"}, 0, 0, -1},
    };
    comm_resolve = multi_resolve;
    comm_connect_timeout = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        multi_addresses = c.addresses;
        int p4 = port;
        int p6 = port;
        std::unique_ptr<FullListener> full;
        int l4 = -1;
        if (c.v4 == 1)
            l4 = listen_loopback(4, &p4);
        if (c.v4 == 2)
            full = std::make_unique<FullListener>(port);
        const int l6 = c.v6 == 1 ? listen_loopback(4, &p6, AF_INET6) : -1;
        ASSERT_TRUE(c.v4 != 1 || l4 >= 0);
        ASSERT_TRUE(c.v4 != 2 || full->ready());
        ASSERT_TRUE(c.v6 != 1 || l6 >= 0);
        int fd = -1;
        const auto start = std::chrono::steady_clock::now();
        const int rc = init_socket_http_mode("multi.test", std::to_string(port).c_str(), &fd);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(rc, c.family == -1 ? -1 : 0);
        EXPECT_EQ(fd >= 0 ? peer_family(fd) : -1, c.family);
        EXPECT_LT(took, 2.5);
        if (c.v4 == 2 && c.family != -1) { // the first address had half of it
            EXPECT_GE(took, 0.9);
        }
        if (fd >= 0)
            close(fd);
        if (l4 >= 0)
            close(l4);
        if (l6 >= 0)
            close(l6);
    }
    comm_resolve = getaddrinfo;
    comm_connect_timeout = 20;
}

// ---------------------------------------------------------------- sock_recv / sock_send

TEST(SockIo, ReceiveResults)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    char buf[10];
    memset(buf, 'z', sizeof buf);

    EXPECT_EQ(sock_recv(&sv[0], buf, sizeof buf, 1, 1), -2); // secure mode
    EXPECT_EQ(sock_recv(&sv[0], buf, sizeof buf, 1, 0), -4); // nothing within 1 s

    send_all(sv[1], std::string(20, 'a'));
    EXPECT_EQ(sock_recv(&sv[0], buf, sizeof buf, 1, 0), 9); // size - 1 at most
    EXPECT_EQ(std::string(buf), std::string(9, 'a'));
    EXPECT_EQ(sock_recv(&sv[0], buf, sizeof buf, 1, 0), 9);
    EXPECT_EQ(sock_recv(&sv[0], buf, sizeof buf, 1, 0), 2);
    EXPECT_STREQ(buf, "aa");

    close(sv[1]);
    EXPECT_EQ(sock_recv(&sv[0], buf, sizeof buf, 1, 0), 0); // peer closed
    EXPECT_STREQ(buf, "");
    close(sv[0]);
}

TEST(SockIo, SendResults)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::string big(3000000, 'b'); // far more than the socket buffers hold

    // A reader that keeps up: the whole text goes out.
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < big.size()) {
            const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0)
                return;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(sock_send(&sv[0], big.c_str(), 20, 0), 0);
    reader.join();
    EXPECT_EQ(got, big);

    EXPECT_EQ(sock_send(&sv[0], "x", 1, 1), -2); // secure mode

    // A peer that never reads: the send gives up after its time-out.
    EXPECT_EQ(sock_send(&sv[0], big.c_str(), 1, 0), -4);

    // A peer that has gone: an error, not SIGPIPE.
    close(sv[1]);
    EXPECT_EQ(sock_send(&sv[0], "hello", 1, 0), -1);
    close(sv[0]);
}

// ---------------------------------------------------------------- queues

// A queue lock left held by a thread that ended, and buffers left in the
// send and receive queues: init_comm frees the locks and returns every
// buffer to the empty queue.
TEST_F(CommSession, InitCommResetsQueues)
{
    Peer peer([](int) {});
    set_acs_url(url_for(peer.port()));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(empty_qbuf_list.move(&empty_qbuf_list, &send_qbuf_list), 0);
    ASSERT_EQ(empty_qbuf_list.move(&empty_qbuf_list, &recv_qbuf_list), 0);
    std::thread([] { pthread_mutex_lock(&recv_qbuf_list.mutex); }).join();

    ASSERT_EQ(init_comm(), 0);
    EXPECT_EQ(empty_qbuf_list.count_of(&empty_qbuf_list), 8);
    EXPECT_EQ(send_qbuf_list.count_of(&send_qbuf_list), 0);
    EXPECT_EQ(recv_qbuf_list.count_of(&recv_qbuf_list), 0);
    EXPECT_STREQ(acs_ip, "127.0.0.1");
    EXPECT_EQ(std::string(http_port), std::to_string(peer.port()));
    EXPECT_STREQ(acs_path, "/acs");
    EXPECT_EQ(conn_mode_flag, 0);
    EXPECT_EQ(no_port_flag, 0);
    EXPECT_GE(sockfd, 0);
    close(sockfd);
    sockfd = -1;
}

TEST(Qbuf, TakeFirstIf)
{
    QbufQueue q{};
    ASSERT_EQ(init_list_member(&q), 0);
    ASSERT_EQ(q.create(&q, 2), 0);
    EXPECT_EQ(qbuf_take_first_if(&q, 3, false), nullptr); // too few
    Qbuf *first = reinterpret_cast<Qbuf *>(q.head.next);
    ASSERT_EQ(first->set_text(first, "text"), 0);
    EXPECT_EQ(qbuf_take_first_if(&q, 2, true), nullptr); // first holds text
    Qbuf *b = qbuf_take_first_if(&q, 2, false);
    EXPECT_EQ(b, first);
    q.append(&q, b);
    Qbuf *empty_first = qbuf_take_first_if(&q, 2, true);
    EXPECT_NE(empty_first, nullptr);
    EXPECT_STREQ(empty_first->data, "");
    EXPECT_EQ(q.count_of(&q), 1);
    q.append(&q, empty_first);
    q.destroy(&q);
}

// The empty queue allocates a buffer when it is taken and frees it when it
// comes back: the count stays that of the pool, every buffer taken is
// usable and empty, a large message goes with its buffer, and the pool is
// never exceeded.
TEST(Qbuf, EmptyQueueAllocatesOnTake)
{
    ASSERT_EQ(init_list_member(&empty_qbuf_list), 0);
    ASSERT_EQ(empty_qbuf_list.create(&empty_qbuf_list, 2), 0);
    EXPECT_EQ(empty_qbuf_list.count_of(&empty_qbuf_list), 2);
    Qbuf *a = qbuf_take_first_if(&empty_qbuf_list, 2, true);
    ASSERT_NE(a, nullptr);
    Qbuf *b = empty_qbuf_list.take(&empty_qbuf_list);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(empty_qbuf_list.take(&empty_qbuf_list), nullptr);
    EXPECT_EQ(empty_qbuf_list.count_of(&empty_qbuf_list), 0);
    for (Qbuf *x : {a, b}) {
        EXPECT_STREQ(qbuf_text(x), "");
        const std::string full(QBUF_DATA_SIZE - 1, 'x');
        EXPECT_EQ(x->set_text(x, full.c_str()), 0);
        EXPECT_EQ(strlen(x->get_data(x)), full.size());
    }
    a->ext = strdup("a message longer than a buffer");
    empty_qbuf_list.append(&empty_qbuf_list, a);
    ASSERT_EQ(init_list_member(&send_qbuf_list), 0);
    ASSERT_EQ(empty_qbuf_list.move(&empty_qbuf_list, &send_qbuf_list), 0);
    Qbuf *again = send_qbuf_list.take(&send_qbuf_list);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ext, nullptr);
    EXPECT_STREQ(qbuf_text(again), "");
    empty_qbuf_list.append(&empty_qbuf_list, again);
    empty_qbuf_list.append(&empty_qbuf_list, b);
    EXPECT_EQ(empty_qbuf_list.count_of(&empty_qbuf_list), 2);
    EXPECT_EQ(send_qbuf_list.count_of(&send_qbuf_list), 0);
    send_qbuf_list.destroy(&send_qbuf_list);
    empty_qbuf_list.destroy(&empty_qbuf_list);
}

// ---------------------------------------------------------------- sessions

TEST_F(CommSession, ExchangeWithAResponseSplitOverThreeReceives)
{
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 12\r\n\r\n<a>body</a>\n";
    Peer peer([&peer, response](int fd) {
        peer.note_request(read_request(fd));
        for (size_t off = 0; off < response.size(); off += 25) {
            send_all(fd, response.substr(off, 25));
            usleep(300000);
        }
        peer.note_eof(wait_eof(fd));
    });
    set_acs_url(url_for(peer.port()));

    ASSERT_EQ(start_comm(), 0);
    queue_send(kRequest);
    std::string all;
    int pieces = 0;
    while (all.size() < response.size()) {
        std::string piece;
        ASSERT_TRUE(next_received(&piece));
        ASSERT_FALSE(piece.empty());
        all += piece;
        ++pieces;
    }
    EXPECT_EQ(all, response);
    EXPECT_GE(pieces, 2);
    ASSERT_NE(just_sent_buf, nullptr);
    EXPECT_EQ(std::string(just_sent_buf), kRequest);

    stop_comm();
    expect_slot_back_once();
    EXPECT_EQ(inform_retry, 0);
    EXPECT_FALSE(has_event("M RETRY CONNECT"));
    EXPECT_EQ(peer.request(), kRequest);
}

TEST_F(CommSession, ResponseLargerThanABufferArrivesInBoundedPieces)
{
    const std::string response = std::string(600000, 'r');
    std::atomic<bool> sent{false};
    Peer peer([&](int fd) {
        (void)read_request(fd);
        send_all(fd, response);
        sent = true;
        (void)wait_eof(fd);
    });
    set_acs_url(url_for(peer.port()));

    ASSERT_EQ(start_comm(), 0);
    queue_send(kRequest);
    size_t total = 0;
    bool same = true;
    while (total < response.size()) {
        std::string piece;
        ASSERT_TRUE(next_received(&piece));
        ASSERT_LE(piece.size(), 499999u);
        ASSERT_FALSE(piece.empty());
        same = same && response.compare(total, piece.size(), piece) == 0;
        total += piece.size();
    }
    EXPECT_EQ(total, response.size());
    EXPECT_TRUE(same);
    stop_comm();
    expect_slot_back_once();
}

TEST_F(CommSession, RedirectAddressWins)
{
    Peer peer([&peer](int fd) {
        peer.note_request(read_request(fd));
        (void)wait_eof(fd);
    });
    set_acs_url(url_for(refused_port()));
    const std::string redirect = "127.0.0.1:" + std::to_string(peer.port()) + "/r";
    set_redirect(1, redirect.c_str());

    ASSERT_EQ(start_comm(), 0);
    EXPECT_STREQ(acs_path, "/r");
    queue_send(kRequest);
    EXPECT_TRUE(eventually([&peer] { return peer.request() == kRequest; }));
    stop_comm();
    expect_slot_back_once();
    EXPECT_TRUE(peer.wait_accepted());
}

// A session to an IPv6 literal, and to a v4-mapped one: the addresses of
// the connection are kept for the Host header and for the connection
// request URL (a v4-mapped local address as IPv4).
TEST_F(CommSession, Ipv6AcsAndTheLocalAddress)
{
    struct Case {
        const char *literal;
        int family;
        const char *peer, *local;
    } const cases[] = {
        {"::1", AF_INET6, "::1", "::1"},
        {"::ffff:127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.literal);
        Peer peer(
            [&peer](int fd) {
                peer.note_request(read_request(fd));
                (void)wait_eof(fd);
            },
            4, c.family);
        set_acs_url(std::string("http://[") + c.literal + "]:" + std::to_string(peer.port()) + "/acs6");
        ASSERT_EQ(start_comm(), 0);
        EXPECT_STREQ(acs_host, c.literal);
        EXPECT_STREQ(acs_ip, c.peer);
        EXPECT_STREQ(acs_path, "/acs6");
        char local[ACS_IP_SIZE];
        acs_local_address(local, sizeof local);
        EXPECT_STREQ(local, c.local);
        queue_send(kRequest);
        EXPECT_TRUE(eventually([&peer] { return peer.request() == kRequest; }));
        stop_comm();
        expect_slot_back_once();
    }
}

// ---- every way a connection ends gives the slot back exactly once

TEST_F(CommSession, EndsRefused)
{
    set_acs_url(url_for(refused_port()));
    EXPECT_EQ(start_comm(), -1);
    expect_slot_back_once();
    expect_retry_scheduled();
}

TEST_F(CommSession, EndsWithConnectTimeout)
{
    FullListener full;
    ASSERT_TRUE(full.ready());
    set_acs_url(url_for(full.port()));
    comm_connect_timeout = 1;
    EXPECT_EQ(start_comm(), -1);
    expect_slot_back_once();
    expect_retry_scheduled();
}

// Without TLS an https URL is never connected; with TLS the handshake with
// a peer that closes at once fails, and nothing of it stays.
TEST_F(CommSession, EndsAtTheHttpsConnect)
{
    Peer peer([](int) {});
    set_acs_url("https://127.0.0.1:" + std::to_string(peer.port()) + "/acs");
    EXPECT_EQ(start_comm(), -1);
    expect_slot_back_once();
    expect_retry_scheduled();
    EXPECT_EQ(conn_mode_flag, 1);
    EXPECT_EQ(acs_tls, nullptr);
    if (tls_available())
        EXPECT_TRUE(peer.wait_accepted());
    else
        EXPECT_FALSE(peer.accepted());
}

TEST_F(CommSession, EndsWhenTheUrlDoesNotResolve)
{
    set_acs_url("http://no-such-host.invalid/acs");
    EXPECT_EQ(start_comm(), -1);
    expect_slot_back_once();
    expect_retry_scheduled();
}

// Starts a connection whose fail_at-th thread creation (1 p_recv, 2 p_send)
// fails; what was logged meanwhile.
std::string start_failing_creation(int fail_at)
{
    thread_creations = 0;
    fail_creation_at = fail_at;
    comm_thread_create = failing_create;
    def_level = 4;
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_comm(), -1);
    return testing::internal::GetCapturedStderr();
}

// p_recv cannot be created: start_comm gives the slot back. p_send cannot
// be created: p_recv, already running, stops, tells the handler side
// (SEM_RECV) and gives the slot back.
TEST_F(CommSession, EndsWhenAnIoThreadCannotStart)
{
    struct Case {
        int fail_at;
        const char *message;
    } const cases[] = {
        {1, "): pthread_create(p_recv) failure, show cause: ? too much thread numbers.\n"},
        {2, "): pthread_create(p_send) failure, show cause: ? too much thread numbers.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail_at);
        reset_retry_state();
        Peer peer([&peer](int fd) { peer.note_eof(wait_eof(fd)); });
        set_acs_url(url_for(peer.port()));
        const std::string log = start_failing_creation(c.fail_at);
        EXPECT_TRUE(contains(log, c.message));
        EXPECT_EQ(timed_wait(&SEM_RECV, c.fail_at == 2 ? 15 : 0), c.fail_at == 2);
        expect_slot_back_once();
        expect_retry_scheduled();
        EXPECT_EQ(thread_creations, c.fail_at);
        EXPECT_TRUE(peer.wait_saw_eof());
    }
}

TEST_F(CommSession, EndsWhenThePeerCloses)
{
    Peer peer([&peer](int fd) { peer.note_request(read_request(fd)); });
    set_acs_url(url_for(peer.port()));
    ASSERT_EQ(start_comm(), 0);
    queue_send(kRequest);
    std::string piece = "x";
    ASSERT_TRUE(next_received(&piece));
    EXPECT_EQ(piece, ""); // nothing more will come
    EXPECT_EQ(peer.request(), kRequest);
    stop_comm();
    expect_slot_back_once();
}

// The ACS accepts and never answers: after the receive time-out (shortened
// here from 40 s) the handler side gets an empty buffer and the receive
// thread has stopped.
TEST_F(CommSession, EndsWhenThePeerNeverAnswers)
{
    Peer peer([&peer](int fd) {
        peer.note_request(read_request(fd));
        peer.note_eof(wait_eof(fd, 30));
    });
    set_acs_url(url_for(peer.port()));
    comm_recv_timeout = 1;
    ASSERT_EQ(start_comm(), 0);
    queue_send(kRequest);
    std::string piece = "x";
    ASSERT_TRUE(next_received(&piece));
    EXPECT_EQ(piece, "");
    EXPECT_EQ(comm_stop_requested(), 1);
    EXPECT_TRUE(eventually([] { return thread_handle(&p_recv) == 0; }));
    // The slot stays taken until the handler has ended.
    EXPECT_EQ(sem_value(&SEM_CONNECTED), 0);
    stop_comm();
    expect_slot_back_once();
    EXPECT_TRUE(peer.wait_saw_eof());
}

// The handler stops a connection whose threads wait for data (receive
// time-out left at 40 s): the stop signal cuts the wait short, well within
// the 15 s the check allows.
TEST_F(CommSession, EndsWhenTheHandlerStopsIt)
{
    Peer peer([&peer](int fd) { peer.note_eof(wait_eof(fd, 30)); });
    set_acs_url(url_for(peer.port()));
    ASSERT_EQ(start_comm(), 0);
    ASSERT_TRUE(peer.wait_accepted());
    usleep(200000); // both threads are in their waits
    stop_comm();
    expect_slot_back_once();
    // The next connection starts on a clean slate.
    Peer next([](int fd) { (void)wait_eof(fd, 30); });
    set_acs_url(url_for(next.port()));
    ASSERT_EQ(start_comm(), 0);
    EXPECT_EQ(comm_stop_requested(), 0);
    stop_comm();
    expect_slot_back_once();
}

// ---------------------------------------------------------------- retry

TEST(Retry, DrawsStayWithinTheBoundsOfEachAttempt)
{
    struct Case {
        int n, low, high;
    } const cases[] = {
        {0, 5, 10}, {1, 10, 20}, {2, 20, 40}, {3, 40, 80}, {5, 160, 320}, {27, 5 << 27, 10 << 27},
        // Beyond 27 the bounds stay those of 27 instead of overflowing.
        {28, 5 << 27, 10 << 27}, {1000, 5 << 27, 10 << 27},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        int low = 0;
        int high = 0;
        retry_bounds(c.n, &low, &high);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
        bool saw_low = false;
        bool saw_high = false;
        for (unsigned int seed = 1; seed <= 3000; ++seed) {
            const int v = retry_draw(c.n, seed);
            ASSERT_GE(v, c.low);
            ASSERT_LE(v, c.high);
            saw_low = saw_low || v == c.low;
            saw_high = saw_high || v == c.high;
        }
        if (c.n <= 1) { // small ranges: both ends are drawn
            EXPECT_TRUE(saw_low);
            EXPECT_TRUE(saw_high);
        }
    }
}

TEST_F(CommSession, PostRetryGivesUpAfterTheAttemptLimit)
{
    struct Step {
        int rc, retry_after, low, high;
        bool event;
    } const steps[] = {
        {0, 1, 5, 10, true},
        {0, 2, 10, 20, true},
        {0, 3, 20, 40, true},
        {-1, 0, 0, 0, false}, // the fourth failure gives the Inform up
        {0, 1, 5, 10, true},  // a later failure starts over
    };
    int posts = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(posts);
        retry_interval = -1;
        EXPECT_EQ(post_retry(), s.rc);
        EXPECT_EQ(inform_retry, s.retry_after);
        EXPECT_EQ(has_event("M RETRY CONNECT"), s.event);
        if (s.rc == 0) {
            ++posts;
            EXPECT_GE(retry_interval, s.low);
            EXPECT_LE(retry_interval, s.high);
        }
        EXPECT_EQ(sem_value(&SEM_INFORM), posts);
    }
}

} // namespace
