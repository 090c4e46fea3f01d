// TR-143 diagnostics of the reference device library. The agent and the
// library share their state through three text files in
// $ROUTER_ROOT/etc/Quillon/diagnostics/, twelve lines each (the agent writes
// their idle defaults at start-up). The parameter functions read and write
// single lines; diagnostic() runs the HTTP download and upload tests that
// are "Requested" and writes their results.

#include "board_internal.h"

#include "fixed_str.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace board {

namespace {

// Written for any time not yet reached; diag_time_seconds turns it into 0 because its year is
// below 1970.
constexpr const char *kZeroTime = "0000-00-00T00:00:00.000000";
// A stored line keeps at most kLineLimit - 1 characters: read_lines cuts longer lines to that, and
// diag_set_line refuses values of kLineLimit characters or more.
constexpr size_t kLineLimit = 256;
// Applies to each single wait in wait_fd, not to a whole transfer, so a slow but steady transfer
// never times out.
constexpr int kTimeoutMs = 10000;

// Indexed by DiagFile; each path goes through fixed_path so the file sits under the router root.
const char *const kDiagPaths[3] = {
    "/etc/Quillon/diagnostics/http_dldiag.info",
    "/etc/Quillon/diagnostics/http_uldiag.info",
    "/etc/Quillon/diagnostics/udpechodiag.info",
};

// The idle defaults, line by line.
const char *const kDiagDefaults[3][kDiagLines] = {
    {"None", "", "http://192.168.1.2/diagnostics/download.bin", "0", "0", kZeroTime, kZeroTime, kZeroTime, "0", "0",
     kZeroTime, kZeroTime},
    {"None", "", "http://192.168.1.2/diagnostics/upload", "0", "0", "4096", kZeroTime, kZeroTime, kZeroTime, "0",
     kZeroTime, kZeroTime},
    {"0", "", "1500", "", "0", "1", "0", "0", "0", "0", kZeroTime, kZeroTime},
};

using Lines = std::string[kDiagLines];

// Every line starts from its default, so a missing file, or one with fewer than twelve complete
// lines, still yields twelve usable lines.
void read_lines(int file, Lines &lines)
{
    for (int i = 0; i < kDiagLines; ++i)
        lines[i] = kDiagDefaults[file][i];
    std::string text;
    if (!read_file(fixed_path(kDiagPaths[file]), &text, kDiagLines * (kLineLimit + 1)))
        return;
    size_t start = 0;
    for (int i = 0; i < kDiagLines && start < text.size(); ++i) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            break; // a last line without its newline is incomplete
        lines[i] = text.substr(start, std::min(nl - start, kLineLimit - 1));
        start = nl + 1;
    }
}

// Each line gets its own newline, so twelve lines always produce twelve newlines, the shape
// read_lines expects; returns write_file_atomic's 0 or -1.
int write_lines(int file, const Lines &lines)
{
    std::string text;
    for (int i = 0; i < kDiagLines; ++i)
        text += lines[i] + "\n";
    return write_file_atomic(fixed_path(kDiagPaths[file]), text.data(), text.size());
}

// A zero tv_sec means the step was never reached, because Transfer's timestamps start zeroed.
// Otherwise the result is UTC with microseconds: tv_nsec 123456789 becomes ".123456". Any
// formatting failure also falls back to the zero time.
std::string format_time(const timespec &ts)
{
    if (ts.tv_sec == 0)
        return kZeroTime; // never reached
    struct tm tm{};
    const time_t secs = ts.tv_sec;
    gmtime_r(&secs, &tm);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    if (n == 0)
        return kZeroTime;
    char out[48];
    const int m = snprintf(out, sizeof out, "%s.%06ld", text, ts.tv_nsec / 1000);
    return m > 0 && static_cast<size_t>(m) < sizeof out ? out : kZeroTime;
}

// Uses the real-time clock because the results are written as calendar times.
timespec now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Results of one HTTP test.
struct Transfer {
    // Each failure overwrites this with an Error_ literal, so the pointer stays valid for the
    // caller.
    const char *state = "Completed";
    timespec tcp_request{}, tcp_response{}, rom{}, bom{}, eom{};
    long long test_bytes = 0;  // body bytes received (download)
    long long total_in = 0;    // every byte received
    long long total_out = 0;   // every byte sent
};

// The port stays as text because getaddrinfo takes it as a service string.
struct Url {
    std::string host, port, path;
};

// Splits "http://host[:port][/path]"; false for anything else.
bool split_url(const std::string &url, Url *u)
{
    if (url.compare(0, 7, "http://") != 0)
        return false;
    const std::string rest = url.substr(7);
    const size_t slash = rest.find('/');
    const std::string hostport = rest.substr(0, slash);
    u->path = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = hostport.find(':');
    u->host = hostport.substr(0, colon);
    u->port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
    return !u->host.empty() && !u->port.empty() && u->port.size() <= 5 &&
           u->port.find_first_not_of("0123456789") == std::string::npos;
}

// Retries after a signal with a fresh full timeout; false on a time-out or a poll error, true as
// soon as poll reports the descriptor.
bool wait_fd(int fd, short events)
{
    pollfd p{fd, events, 0};
    int rc;
    do
        rc = poll(&p, 1, kTimeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Opens the test connection; -1 with t->state set on failure.
int open_connection(const Url &u, int dscp, Transfer *t)
{
    // Only IPv4 is asked for, to match the AF_INET socket below, and only the first result is
    // tried.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res) != 0 || res == nullptr) {
        t->state = "Error_CannotResolveHostName";
        return -1;
    }
    // Non-blocking, so the connect wait can be bounded by wait_fd.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        // DSCP fills the upper six bits of the TOS byte; for example, DSCP 46 gives TOS 184.
        const int tos = dscp << 2;
        (void)setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        t->tcp_request = now();
        int rc = connect(fd, res->ai_addr, res->ai_addrlen);
        // For a connect still in progress, POLLOUT only signals completion, so SO_ERROR supplies
        // the real outcome. An immediate failure or a time-out leaves rc non-zero.
        if (rc != 0 && errno == EINPROGRESS && wait_fd(fd, POLLOUT)) {
            int err = 0;
            socklen_t len = sizeof err;
            rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
        }
        if (rc == 0) {
            t->tcp_response = now();
            freeaddrinfo(res);
            return fd;
        }
        close(fd);
    }
    freeaddrinfo(res);
    t->state = "Error_InitConnectionFailed";
    return -1;
}

// Every byte sent, headers included, is added to total_out. MSG_NOSIGNAL makes a closed peer
// return an error instead of raising SIGPIPE. Returns false on a time-out, an error or a zero-byte
// send.
bool send_all(int fd, const char *data, size_t len, Transfer *t)
{
    while (len > 0) {
        if (!wait_fd(fd, POLLOUT))
            return false;
        const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        t->total_out += n;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads the response until the server closes. Returns false on a time-out
// or error (t->state set); *status gets the HTTP status code.
bool receive_response(int fd, Transfer *t, int *status)
{
    // Bytes build up in head until the blank line. After it, every byte counts as body, and the
    // caller's "Connection: close" makes the server's close mark the end of the body.
    std::string head;
    bool in_body = false;
    char buf[8192];
    *status = 0;
    for (;;) {
        if (!wait_fd(fd, POLLIN)) {
            t->state = "Error_Timeout";
            return false;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            t->state = "Error_TransferFailed";
            return false;
        }
        if (n == 0)
            break;
        // bom marks the first byte received; eom moves on with each chunk, so it ends at the last
        // one.
        if (t->total_in == 0)
            t->bom = now();
        t->total_in += n;
        t->eom = now();
        if (in_body) {
            t->test_bytes += n;
            continue;
        }
        head.append(buf, static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            in_body = true;
            // Body bytes that arrived together with the header: if head holds 300 bytes and
            // "\r\n\r\n" starts at 96, then 300 - 96 - 4 = 200 are body.
            t->test_bytes += static_cast<long long>(head.size() - end - 4);
        } else if (head.size() > 65536) {
            t->state = "Error_NoResponse";
            return false;
        }
        // In "HTTP/1.1 200 OK" the code starts at offset 9; requiring 12 bytes ensures all three
        // digits are there. The code is read only once.
        if (*status == 0 && head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0)
            *status = atoi(head.c_str() + 9);
    }
    // A close before any header arrived counts as no response.
    if (!in_body && *status == 0) {
        t->state = "Error_NoResponse";
        return false;
    }
    return true;
}

Transfer run_download(const Lines &lines)
{
    Transfer t;
    Url u;
    if (!split_url(lines[2], &u)) {
        t.state = "Error_InitConnectionFailed";
        return t;
    }
    const int fd = open_connection(u, atoi(lines[3].c_str()), &t);
    if (fd < 0)
        return t;
    const std::string req =
        "GET " + u.path + " HTTP/1.1\r\nHost: " + u.host + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    t.rom = now();
    int status = 0;
    if (!send_all(fd, req.data(), req.size(), &t))
        t.state = "Error_InitConnectionFailed";
    else if (receive_response(fd, &t, &status) && status != 200)
        t.state = "Error_NoResponse";
    close(fd);
    return t;
}

Transfer run_upload(const Lines &lines)
{
    Transfer t;
    Url u;
    const long long length = atoll(lines[5].c_str());
    if (!split_url(lines[2], &u) || length <= 0) {
        t.state = "Error_InitConnectionFailed";
        return t;
    }
    const int fd = open_connection(u, atoi(lines[3].c_str()), &t);
    if (fd < 0)
        return t;
    const std::string req = "PUT " + u.path + " HTTP/1.1\r\nHost: " + u.host +
                            "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    t.rom = now();
    bool sent = send_all(fd, req.data(), req.size(), &t);
    // bom follows the header, so the upload's timing covers only the body.
    t.bom = now();
    static const char kChunk[4096] = {};
    for (long long left = length; sent && left > 0;) {
        const size_t n = left < static_cast<long long>(sizeof kChunk) ? static_cast<size_t>(left) : sizeof kChunk;
        sent = send_all(fd, kChunk, n, &t);
        left -= static_cast<long long>(n);
    }
    // The response is read into its own Transfer so that its counters and times do not overwrite
    // the upload's; only its error state is copied.
    Transfer in;
    int status = 0;
    if (!sent)
        t.state = "Error_TransferFailed";
    else if (!receive_response(fd, &in, &status))
        t.state = in.state;
    else if (status < 200 || status > 299)
        t.state = "Error_NoResponse";
    t.eom = now();
    close(fd);
    return t;
}

} // namespace

// A file or line out of range gives "". The guard keeps the read from interleaving with a
// diag_set_line on another thread.
std::string diag_line(int file, int line)
{
    if (file < 0 || file > 2 || line < 0 || line >= kDiagLines)
        return {};
    Guard guard;
    Lines lines;
    read_lines(file, lines);
    return lines[line];
}

// Reads, replaces and rewrites all twelve lines under one lock; -1 for a bad index or an overlong
// value.
int diag_set_line(int file, int line, const std::string &value)
{
    if (file < 0 || file > 2 || line < 0 || line >= kDiagLines || value.size() >= kLineLimit)
        return -1;
    Guard guard;
    Lines lines;
    read_lines(file, lines);
    lines[line] = value;
    return write_lines(file, lines);
}

// The fraction is ignored. Any year before 1970, including the zero time, gives 0.
uint32_t diag_time_seconds(const std::string &text)
{
    struct tm tm{};
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &mon, &day, &hour, &min, &sec) != 6 || year < 1970)
        return 0;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    const time_t t = timegm(&tm);
    return t < 0 ? 0 : static_cast<uint32_t>(t);
}

} // namespace board

using namespace board;

// Runs the diagnostics whose state is "Requested" and writes their results
// into the diagnostics files. 0 when every requested test was carried out
// (its outcome, success or an Error_ state, is in the file).
BOARD_EXPORT int diagnostic(void)
{
    // Each file is read under the lock, but the test runs without it, so the agent's threads are
    // not held up by network time-outs.
    int rc = 0;
    bool ran = false;
    for (int file : {kDiagDownload, kDiagUpload}) {
        Lines lines;
        {
            Guard guard;
            read_lines(file, lines);
        }
        if (lines[0] != "Requested")
            continue;
        ran = true;
        const Transfer t = file == kDiagDownload ? run_download(lines) : run_upload(lines);
        Guard guard;
        // Reread under the lock so that only the result lines below are replaced.
        read_lines(file, lines); // the agent may have changed other lines meanwhile
        lines[0] = t.state;
        if (file == kDiagDownload) {
            lines[5] = format_time(t.rom);
            lines[6] = format_time(t.bom);
            lines[7] = format_time(t.eom);
            lines[8] = std::to_string(t.test_bytes);
            lines[9] = std::to_string(t.total_in);
        } else {
            lines[6] = format_time(t.rom);
            lines[7] = format_time(t.bom);
            lines[8] = format_time(t.eom);
            lines[9] = std::to_string(t.total_out);
        }
        lines[10] = format_time(t.tcp_request);
        lines[11] = format_time(t.tcp_response);
        // A failed write sets rc to -1, but the other file is still handled.
        if (write_lines(file, lines) != 0)
            rc = -1;
        board_log("%s diagnostics: %s", file == kDiagDownload ? "download" : "upload", t.state);
    }
    // The counter rises once per call that ran at least one test. Failing to bump it is only
    // logged and does not change rc.
    if (ran) {
        Db db;
        if (!db.ok() || bump_counter(db, BKEY_DIAG_COUNT) < 0)
            board_log("could not count the diagnostics run");
    }
    return rc;
}
