// The daemon's AT channel: the plain exchange through the time base, the own
// tty exchange (SMS submit and listing variants) and the AT request server.
#include "at_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "at_request.h"
#include "cfgdb.h"
#include "fixed_str.h"
#include "lib_at_daemon.h"
#include "mw_time.h"
#include "router_root.h"
#include "wwan.h"

namespace {

constexpr unsigned int kKeyAtNoLimit = 0x8002F006;
constexpr int kAtFailureLimit = 10;
// An endlessly talking tty cannot hold an own exchange longer than this
// beyond its idle time-out.
constexpr int64_t kMaxExtraUs = 30LL * 1000 * 1000;

// What the request server keeps between two requests.
struct RequestServer {
    int failures = 0; // consecutive unanswered requests
};
RequestServer g_server;

int64_t mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ---- own tty exchange ----

struct Tty {
    int fd = -1;
    struct termios saved;
    bool have_saved = false;
    int saved_flags = 0;
};

int tty_open(const char *device, Tty *t)
{
    char path[4096];
    if (device == nullptr || router_path(path, sizeof path, device) != 0)
        return -1;
    t->fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (t->fd < 0)
        return -1;
    t->have_saved = tcgetattr(t->fd, &t->saved) == 0;
    t->saved_flags = fcntl(t->fd, F_GETFL);
    return 0;
}

// Ignore parity errors, no output processing, 8 data bits with the receiver
// on, modem lines ignored, RTS/CTS, canonical input, every control character
// 0; pending input discarded.
void tty_setup(const Tty &t, speed_t baud)
{
    struct termios tio;
    std::memset(&tio, 0, sizeof tio);
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
    tio.c_lflag = ICANON;
    cfsetispeed(&tio, baud);
    cfsetospeed(&tio, baud);
    tcflush(t.fd, TCIFLUSH);
    tcsetattr(t.fd, TCSANOW, &tio);
    if (t.saved_flags >= 0)
        fcntl(t.fd, F_SETFL, t.saved_flags | O_NONBLOCK);
}

void tty_close(Tty *t)
{
    if (t->fd < 0)
        return;
    if (t->saved_flags >= 0)
        fcntl(t->fd, F_SETFL, t->saved_flags);
    if (t->have_saved)
        tcsetattr(t->fd, TCSANOW, &t->saved);
    close(t->fd);
    t->fd = -1;
}

bool tty_write(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    int stalls = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls < 100) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, 20);
            continue;
        }
        return false;
    }
    return true;
}

// Reads into answer (zeroed first) until the idle time-out passes, read()
// ends, or a piece would make the answer reach limit bytes (that piece is
// dropped). Returns the bytes stored.
int tty_read_loop(int fd, char *answer, size_t size, size_t limit, long seconds, long microseconds)
{
    std::memset(answer, 0, size);
    if (limit > size - 1)
        limit = size - 1;
    mw_scale_timeout(&seconds, &microseconds);
    int64_t idle = static_cast<int64_t>(seconds) * 1000000 + microseconds;
    if (idle < 0)
        idle = 0;
    int64_t start = mono_us();
    size_t stored = 0;
    char chunk[1024];
    for (;;) {
        int64_t left = start + idle + kMaxExtraUs - mono_us();
        int64_t wait = idle < left ? idle : left;
        if (wait <= 0 || fd >= FD_SETSIZE)
            break;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv = {static_cast<time_t>(wait / 1000000),
                             static_cast<suseconds_t>(wait % 1000000)};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
            break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        if (stored + static_cast<size_t>(n) >= limit)
            break;
        std::memcpy(answer + stored, chunk, static_cast<size_t>(n));
        stored += static_cast<size_t>(n);
    }
    return static_cast<int>(stored);
}

// One command out and its answer in on an open, set-up tty; -1 when the
// command cannot be written.
int tty_exchange(const Tty &t, speed_t baud, const char *command, char *answer, size_t size,
                 size_t limit, long seconds, long microseconds)
{
    tty_setup(t, baud);
    if (!tty_write(t.fd, command, std::strlen(command)))
        return -1;
    return tty_read_loop(t.fd, answer, size, limit, seconds, microseconds);
}

void log_exchange(const char *variant, const char *command, const char *device, const char *answer)
{
    syslog(LOG_DEBUG, "%s()Send AT command [%s][%s] and get result [%s]", variant, command, device,
           answer);
}

// The SMS submit shape: command, then, when the modem took it, the payload
// written by write_payload and a second read with extra_s more seconds.
template <typename WritePayload>
int tty_submit(const char *variant, const char *device, const char *command, char *answer,
               size_t size, long seconds, long microseconds, bool (*took)(const char *),
               long extra_s, bool report_open, WritePayload write_payload)
{
    if (answer == nullptr || size == 0 || command == nullptr)
        return -1;
    std::memset(answer, 0, size);
    Tty t;
    if (tty_open(device, &t) != 0) {
        if (report_open)
            std::printf("Can't open %s\n", device != nullptr ? device : "");
        return -1;
    }
    int n = tty_exchange(t, B57600, command, answer, size, 8191, seconds, microseconds);
    if (n >= 0 && took(answer)) {
        std::memset(answer, 0, size);
        mw_sleep_us(200000);
        write_payload(t.fd);
        n = tty_read_loop(t.fd, answer, size, 8191, seconds + extra_s, microseconds);
    }
    log_exchange(variant, command, device, answer);
    tty_close(&t);
    return n;
}

bool took_cmgs(const char *answer) { return std::strstr(answer, "T+CMGS=") != nullptr; }

bool took_hcmgs(const char *answer) { return strncasecmp(answer, "AT^HCMGS=", 9) == 0; }

void write_sms_part(int fd, const void *data, size_t len, const char *error)
{
    if (!tty_write(fd, data, len))
        std::printf("%s\n", error);
}

// ---- request server ----

constexpr char kErrTimeout[] = "_AT_ERROR_TO_";
constexpr char kErrTooMany[] = "_AT_ERROR_TOO_MANY_TIME_";

int at_no_limit()
{
    int32_t v = 0;
    if (mw_cdb < 0 || read_cfgdb(mw_cdb, kKeyAtNoLimit, &v, sizeof v, CDB_R_ZERO) < 0)
        return 0;
    return v;
}

} // namespace

int mw_at(const char *device, const char *command, char *answer, size_t size, long seconds,
          long microseconds)
{
    if (answer == nullptr || size == 0)
        return -1;
    std::memset(answer, 0, size);
    mw_scale_timeout(&seconds, &microseconds);
    return send_AT_command(device, command, answer, size, seconds, microseconds);
}

int mw_tty_submit_3gpp(const char *device, const char *command, const char *payload, char *answer,
                       size_t size, long seconds, long microseconds)
{
    return tty_submit("mw_tty_submit_3gpp", device, command, answer, size, seconds, microseconds,
                      took_cmgs, 7, false, [payload](int fd) {
                          const char *text = payload != nullptr ? payload : "";
                          write_sms_part(fd, text, std::strlen(text), " write sms error 1");
                          mw_sleep_us(200000);
                          static const char kEnd[2] = {0x1A, 0x00};
                          write_sms_part(fd, kEnd, sizeof kEnd, " write sms error 2");
                      });
}

int mw_tty_submit_cdma(const char *device, const char *command, const char *payload,
                       int payload_mode, size_t payload_len, char *answer, size_t size,
                       long seconds, long microseconds)
{
    return tty_submit("mw_tty_submit_cdma", device, command, answer, size, seconds, microseconds,
                      took_hcmgs, 3, true, [=](int fd) {
                          const char *data = payload != nullptr ? payload : "";
                          if (payload_mode == 1) {
                              write_sms_part(fd, data, std::strlen(data), " write sms error 1");
                              mw_sleep_us(200000);
                              static const char kEnd[2] = {0x1A, 0x00};
                              write_sms_part(fd, kEnd, sizeof kEnd, " write sms error 2");
                          } else {
                              write_sms_part(fd, data, payload != nullptr ? payload_len : 0,
                                             " write sms error 1");
                              mw_sleep_us(200000);
                              static const char kEnd[2] = {0x00, 0x1A};
                              write_sms_part(fd, kEnd, sizeof kEnd, " write sms error 2");
                          }
                      });
}

int mw_tty_list(const char *device, const char *command, char *answer, size_t size, long seconds,
                long microseconds)
{
    if (answer == nullptr || size == 0 || command == nullptr)
        return -1;
    std::memset(answer, 0, size);
    Tty t;
    if (tty_open(device, &t) != 0)
        return -1;
    int n = tty_exchange(t, B57600, command, answer, size, 20479, seconds, microseconds);
    if (n == 0)
        n = tty_exchange(t, B115200, command, answer, size, 20479, seconds, microseconds);
    tty_close(&t);
    return n;
}

int mw_at_socket_open(int u)
{
    char name[64];
    char path[sizeof(sockaddr_un::sun_path)];
    std::snprintf(name, sizeof name, "/tmp/socket-s%d", u);
    if (router_path(path, sizeof path, name) != 0)
        return -1;
    struct stat st;
    if (lstat(path, &st) == 0) {
        syslog(LOG_INFO, "For USB[%d], previous socket exist!", u);
        unlink(path);
    }
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    unlink(path);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    copy_field(addr.sun_path, sizeof addr.sun_path, path);
    // Only the owner (root on the router) may hand the modem commands.
    mode_t old = umask(0077);
    int r = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (r != 0 || chmod(path, 0600) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int mw_serve_at_request(int sock)
{
    if (sock < 0)
        return 0;
    struct pollfd pfd = {sock, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0)
        return 0;
    unsigned char buf[kAtRequestSize];
    struct sockaddr_un from = {};
    socklen_t from_len = sizeof from;
    ssize_t got = recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&from), &from_len);
    if (got < 0)
        return -1;

    const UsbModem *m = (mw_usb >= 0 && mw_usb < kUsbPorts) ? &usb_modem[mw_usb] : nullptr;
    char data_device[kLinkSize + 8] = "";
    if (m != nullptr && m->modem_link[0] != '\0')
        std::snprintf(data_device, sizeof data_device, "/dev/%s", m->modem_link);
    const char *own[2] = {m != nullptr ? m->at_device : "", data_device};
    AtRequest req;
    int check = parse_at_request(buf, static_cast<size_t>(got), own, 2, &req);
    std::printf("===== modemwatch receive =====\n"
                "pid=%d fd=%d timeout=%d.%06d device=[%s] command=[%s]\n"
                "===== modemwatch receive =====\n",
                static_cast<int>(req.caller_pid), static_cast<int>(req.caller_fd),
                static_cast<int>(req.timeout_s), static_cast<int>(req.timeout_us), req.device,
                req.command);
    std::fflush(stdout);

    static char answer[kAnswerSize];
    int n = -1;
    if (check == kAtRequestOk)
        n = mw_at(req.device, req.command, answer, sizeof answer, req.timeout_s, req.timeout_us);
    else
        syslog(LOG_ERR, "AT request for [%s] refused: not this modem's port", req.device);

    const void *reply;
    size_t reply_len;
    if (n > 0) {
        g_server.failures = 0;
        reply = answer;
        reply_len = static_cast<size_t>(n);
    } else if (check != kAtRequestOk) {
        // A refused request is answered but does not count as the modem's
        // failure.
        reply = kErrTimeout;
        reply_len = sizeof kErrTimeout;
    } else if (g_server.failures <= kAtFailureLimit || at_no_limit() != 0) {
        syslog(LOG_DEBUG, "error ,no at command reponse in time!");
        reply = kErrTimeout;
        reply_len = sizeof kErrTimeout;
        ++g_server.failures;
    } else {
        syslog(LOG_DEBUG, "no at command reponse in time, err_check > 10");
        reply = kErrTooMany;
        reply_len = sizeof kErrTooMany;
    }
    ssize_t sent = sendto(sock, reply, reply_len, MSG_DONTWAIT,
                          reinterpret_cast<sockaddr *>(&from), from_len);
    if (sent != static_cast<ssize_t>(reply_len)) {
        std::printf("sendto() err=%d\n", errno);
        return -1;
    }
    return req.timeout_s * 1000000 + req.timeout_us;
}

void mw_serve_only()
{
    for (;;) {
        mw_serve_at_request(mw_at_sock);
        mw_sleep_us(100000);
    }
}
