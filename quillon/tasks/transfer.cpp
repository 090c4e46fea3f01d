// The file transfer client of Download and Upload.
#include "transfer.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TRF_param.h"
#include "auth.h"
#include "board.h"
#include "comm.h"
#include "crypto.h"
#include "download.h"
#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"
#include "router_root.h"
#include "tls.h"

int dl_io_timeout = 15;
int dl_transfer_limit = 3600;
int ul_io_timeout = 20;
int ul_backup_timeout = 30;

namespace {

// Result words of the trace lines.
const char *trace_word(int code)
{
    switch (code) {
    case 9002:
        return "INTERNAL_ERROR";
    case 9010:
        return "DOWNLOAD_FAILURE";
    case 9012:
        return "FILE_TRAN_AUTH_FAIL";
    default:
        return "INVALID_ARGUMENT";
    }
}

// Appends "tracer dev_download_file N WORD".
void trace_exit(int n, int code)
{
    char line[96];
    if (snprintf(line, sizeof line, "tracer dev_download_file %d %s\n", n, trace_word(code)) > 0)
        append_trace(line);
}

// A numbered failure exit: its trace line, then the code.
int fail_at(int n, int code)
{
    trace_exit(n, code);
    return code;
}

struct Socket {
    int fd = -1;
    TlsSession *tls = nullptr; // over fd for an https server

    Socket() = default;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() { reset(); }
    void reset()
    {
        tls_close(&tls);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    bool open_tcp()
    {
        reset();
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd >= 0;
    }
};

// A file server URL: port, host (name or literal) to connect to, the Host
// header's value (an IPv6 literal in brackets), path.
struct ServerUrl {
    AcsUrl url;
    char host[ACS_HOST_SIZE];
    char host_header[ACS_HOST_SIZE + 2];
    std::string path;
};

// Splits and resolves url. The connection globals of the ACS session are
// left as they were.
bool resolve_url(const char *url, ServerUrl *out)
{
    const int tamarin = solve_Tamarin;
    const bool ok = dev_get_acs_ip_path(url, &out->url, out->host, sizeof out->host) == 0;
    solve_Tamarin = tamarin;
    if (!ok || !url_host(out->host, out->host_header, sizeof out->host_header))
        return false;
    // The whole path, not the ACS path field's width.
    const char *rest = strstr(url, "://");
    rest = rest != nullptr ? rest + 3 : url;
    const char *slash = strchr(rest, '/');
    out->path = slash != nullptr ? slash : "/";
    return true;
}

// Connects the open socket s to the server of u: 0, 9002 when it cannot be
// reached, 9012 when its TLS handshake or certificate is refused.
int connect_to(Socket *s, ServerUrl *u)
{
    // The session's mode stays what it is. Every address of the host is
    // tried in turn.
    if (connect_auth(&s->fd, u->host, u->url.port, sizeof u->url.port, u->url.scheme, u->url.no_port) != 0)
        return 9002;
    if (u->url.scheme == CONN_SCHEME_HTTPS &&
        tls_open(s->fd, u->host, u->url.port, TLS_USE_TRANSFER, dl_io_timeout, &s->tls) != 0)
        return 9012;
    return 0;
}

// Control characters would end a header line early.
bool has_control(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// "Authorization: Basic " with the Base64 of "username:password", or "".
std::string basic_line(const char *username, const char *password)
{
    std::string plain = std::string(username) + ":" + password;
    char *encoded = base64en(plain.c_str());
    explicit_bzero(plain.data(), plain.size());
    if (encoded == nullptr)
        return {};
    std::string line = std::string("Authorization: Basic ") + encoded;
    explicit_bzero(encoded, strlen(encoded));
    free(encoded);
    return line;
}

template <typename Fn> Fn lib_function(const char *name)
{
    return reinterpret_cast<Fn>(board_symbol(name, MOD_SESSION));
}

// Trace numbers of one download request's exits.
struct Exits {
    int send, recv_fail, secure, select, timeout, no_ok, alloc, no_end, first_over, later_over;
};
constexpr Exits kPlainExits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr Exits kBasicExits = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr Exits kDigestExits = {25, 26, 0, 0, 0, 28, 29, 30, 31, 32};

enum class Phase { Plain, Basic, Digest };

// An exit that may have no trace number.
int exit_code(int n, int code)
{
    return n > 0 ? fail_at(n, code) : code;
}

using Clock = std::chrono::steady_clock;

// Seconds the next receive may wait: the idle time-out, cut to what is left
// of the whole transfer; 0 once that is spent.
int receive_wait(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left < dl_io_timeout ? static_cast<int>(left) : dl_io_timeout;
}

// One receive of a download within its deadline: a length, 0 (closed), a
// SOCK_ result, or kTransferTooLong once the deadline has passed.
constexpr int kTransferTooLong = -100;
int receive_within(const Socket &s, char *buffer, size_t size, Clock::time_point deadline)
{
    const int wait = receive_wait(deadline);
    const int n = wait > 0 ? net_recv(s.fd, s.tls, buffer, size, wait) : SOCK_TIMEOUT;
    if (n == SOCK_TIMEOUT && Clock::now() >= deadline) {
        LOG(LOG_FAIL, MOD_SESSION, "download took longer than %d seconds\n", dl_transfer_limit);
        return kTransferTooLong;
    }
    return n;
}

// The fault of a receive that brought no data: its code and trace line.
int receive_fault(int n, const Exits &ex, bool digest)
{
    if (n == kTransferTooLong)
        return exit_code(ex.timeout, 9010);
    if (n == SOCK_SECURE)
        return exit_code(ex.secure, 9002);
    if (n == SOCK_NOT_READY)
        return exit_code(ex.select, 9002);
    if (n == SOCK_TIMEOUT)
        return exit_code(ex.timeout, 9010);
    return exit_code(ex.recv_fail, digest ? 9002 : 9010);
}

// The value of the header field name (any case) among the header's lines,
// without the blanks around it; false when the header has no such field.
bool header_field(const char *head, size_t size, const char *name, std::string_view *value)
{
    const size_t n = strlen(name);
    const char *end = head + size;
    for (const char *line = head; line < end;) {
        const char *eol = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (eol == nullptr)
            eol = end;
        if (static_cast<size_t>(eol - line) > n && strncasecmp(line, name, n) == 0 && line[n] == ':') {
            const char *v = line + n + 1;
            const char *e = eol;
            while (v < e && (*v == ' ' || *v == '\t'))
                ++v;
            while (e > v && (e[-1] == '\r' || e[-1] == ' ' || e[-1] == '\t'))
                --e;
            *value = std::string_view(v, static_cast<size_t>(e - v));
            return true;
        }
        line = eol + 1;
    }
    return false;
}

// How a response's body ends: when the server closes, after Content-Length
// bytes, or at the last chunk of a chunked body.
enum class Framing { ToClose, Length, Chunked };

// The framing the header gives, and the Content-Length (saturated at
// 2^62); false for a Content-Length that is not a number.
bool body_framing(const char *head, size_t size, Framing *framing, uint64_t *length)
{
    std::string_view v;
    if (header_field(head, size, "Transfer-Encoding", &v)) {
        // The last coding decides: chunked, or the body runs to the close.
        const size_t comma = v.rfind(',');
        std::string_view last = comma == std::string_view::npos ? v : v.substr(comma + 1);
        while (!last.empty() && (last.front() == ' ' || last.front() == '\t'))
            last.remove_prefix(1);
        *framing = last.size() == 7 && strncasecmp(last.data(), "chunked", 7) == 0 ? Framing::Chunked
                                                                                   : Framing::ToClose;
        return true;
    }
    *framing = Framing::ToClose;
    if (!header_field(head, size, "Content-Length", &v))
        return true;
    if (v.empty())
        return false;
    uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n >= (uint64_t{1} << 62) / 10 ? uint64_t{1} << 62 : n * 10 + static_cast<uint64_t>(c - '0');
    }
    *framing = Framing::Length;
    *length = n;
    return true;
}

// Receives at most room bytes of the body straight into the image at
// dl_len; the image holds room more bytes there and one for the NUL the
// receive writes after them.
int receive_into_image(const Socket &s, size_t room, Clock::time_point deadline)
{
    return receive_within(s, imageptr + dl_len, room + 1, deadline);
}

// The pages of n bytes at p that a body of known length fills, made
// resident in one call rather than one fault a page while it arrives. Where
// the kernel cannot, the pages fault in as before.
void prefault(char *p, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

// Bytes of a chunked body's framing line taken in one receive: the chunk's
// data after it is received into the image, not through the chunk buffer.
constexpr size_t kFramingRead = 64;

// The rest of a chunked body, from the bytes chunk[pos, have) that came with
// the header; each chunk's data goes to the image, at most cap bytes in all.
// 0 at the last chunk (its trailer is not read: the server closes), or a
// fault with the image kept for the caller to free.
int receive_chunked(const Socket &s, const Exits &ex, bool digest, size_t cap, char *chunk, size_t pos,
                    size_t have, Clock::time_point deadline)
{
    uint64_t left = 0;      // data of the current chunk still to come
    bool data_end = false;  // the next line is the end of a chunk's data
    for (;;) {
        if (left > 0) {
            size_t got = 0;
            if (pos < have) {
                got = have - pos < left ? have - pos : static_cast<size_t>(left);
                memcpy(imageptr + dl_len, chunk + pos, got);
                pos += got;
            } else {
                const int n = receive_into_image(s, static_cast<size_t>(left), deadline);
                if (n == 0)
                    return exit_code(ex.recv_fail, 9010);
                if (n < 0)
                    return receive_fault(n, ex, digest);
                got = static_cast<size_t>(n);
            }
            dl_len += static_cast<int>(got);
            left -= got;
            continue;
        }
        const char *nl = static_cast<const char *>(memchr(chunk + pos, '\n', have - pos));
        if (nl == nullptr) {
            // The start of a line moves to the front: a few bytes.
            memmove(chunk, chunk + pos, have - pos);
            have -= pos;
            pos = 0;
            if (have >= DL_CHUNK_SIZE)
                return exit_code(ex.no_end, 9010);
            const size_t room = DL_CHUNK_SIZE - have < kFramingRead ? DL_CHUNK_SIZE - have : kFramingRead;
            const int n = receive_within(s, chunk + have, room + 1, deadline);
            if (n == 0)
                return exit_code(ex.recv_fail, 9010);
            if (n < 0)
                return receive_fault(n, ex, digest);
            have += static_cast<size_t>(n);
            continue;
        }
        const char *line = chunk + pos;
        size_t length = static_cast<size_t>(nl - line);
        pos += length + 1;
        if (length > 0 && line[length - 1] == '\r')
            --length;
        if (data_end) {
            if (length != 0)
                return exit_code(ex.no_end, 9010);
            data_end = false;
            continue;
        }
        // The size in hex, then any extension after ';'.
        uint64_t size = 0;
        size_t i = 0;
        for (; i < length && isxdigit(static_cast<unsigned char>(line[i])) != 0; ++i) {
            if (size > cap)
                break;
            const char c = line[i];
            size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        while (i < length && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i == 0 || (i < length && line[i] != ';' && !isxdigit(static_cast<unsigned char>(line[i]))))
            return exit_code(ex.no_end, 9010);
        if (size > cap - static_cast<size_t>(dl_len))
            return fail_at(ex.later_over, 9002);
        if (size == 0)
            return 0;
        left = size;
        data_end = true;
    }
}

// The body of a 200 response straight into the image (imageptr, dl_len),
// after the bytes chunk[pos, have) that came with the header: all of them at
// most file_size bytes. 0, or a fault with the image freed.
int receive_body(const Socket &s, const Exits &ex, bool digest, uint32_t file_size, char *chunk, size_t end,
                 size_t have, Clock::time_point deadline)
{
    Framing framing = Framing::ToClose;
    uint64_t length = 0;
    if (!body_framing(chunk, end, &framing, &length)) {
        LOG(LOG_FAIL, MOD_SESSION, "Content-Length is not a number\n");
        return fail_at(ex.no_end, 9010);
    }
    if (framing == Framing::Length && length > file_size) {
        LOG(LOG_FAIL, MOD_SESSION, "Content-Length %llu is over the file size %u\n",
            static_cast<unsigned long long>(length), file_size);
        return fail_at(ex.first_over, 9002);
    }
    // Read to the close, one byte beyond the file size shows a longer file.
    const size_t cap = framing == Framing::Length ? static_cast<size_t>(length)
                       : framing == Framing::Chunked ? file_size
                                                     : static_cast<size_t>(file_size) + 1;
    // With the NUL that each receive writes after its data.
    imageptr = static_cast<char *>(malloc(cap + 1));
    if (imageptr == nullptr)
        return fail_at(ex.alloc, 9002);
    if (framing == Framing::Length)
        prefault(imageptr, cap);
    dl_len = 0;
    int code = 0;
    if (framing == Framing::Chunked) {
        code = receive_chunked(s, ex, digest, cap, chunk, end, have, deadline);
    } else {
        size_t first = have - end;
        if (framing == Framing::ToClose && first > file_size)
            code = fail_at(ex.first_over, 9002);
        if (first > cap)
            first = cap; // a server that sends more than its Content-Length
        memcpy(imageptr, chunk + end, first);
        dl_len = static_cast<int>(first);
    }
    while (code == 0 && framing != Framing::Chunked && (framing == Framing::ToClose || dl_len < static_cast<int>(cap))) {
        const int n = receive_into_image(s, cap - static_cast<size_t>(dl_len), deadline);
        if (n == 0) {
            if (framing == Framing::ToClose)
                return 0;
            LOG(LOG_FAIL, MOD_SESSION, "the server closed after %d of %zu bytes\n", dl_len, cap);
            code = exit_code(ex.recv_fail, 9010);
        } else if (n == SOCK_TIMEOUT && digest && dl_len > 0 && framing == Framing::ToClose) {
            return 0;
        } else if (n < 0) {
            code = receive_fault(n, ex, digest);
        } else {
            dl_len += n;
            if (static_cast<uint64_t>(dl_len) > file_size)
                code = fail_at(ex.later_over, 9002);
        }
    }
    if (code != 0)
        free_image();
    return code;
}

// Receives one response of a download into the image, until deadline.
// Returns 0 (the image is in imageptr / dl_len), 401 (Basic was refused: the
// header is in header), or a fault code with the image freed.
int receive_file(const Socket &s, Phase phase, uint32_t file_size, Clock::time_point deadline, char *chunk,
                 std::string *header)
{
    const Exits &ex = phase == Phase::Plain ? kPlainExits : phase == Phase::Basic ? kBasicExits : kDigestExits;
    const bool digest = phase == Phase::Digest;
    // The header, gathered until its end within one chunk's room.
    size_t have = 0;
    long end = -1;
    for (;;) {
        const int n = receive_within(s, chunk + have, DL_CHUNK_SIZE + 1 - have, deadline);
        if (n == 0)
            break;
        if (n < 0)
            return receive_fault(n, ex, digest);
        have += static_cast<size_t>(n);
        end = http_header_end(chunk, have);
        if (end >= 0 || have >= DL_CHUNK_SIZE)
            break;
    }
    const int status = http_status_code(chunk, have);
    if (status == 401 && phase == Phase::Basic) {
        header->assign(chunk, end >= 0 ? static_cast<size_t>(end) : have);
        return 401;
    }
    if (status == 401 && digest) {
        LOG(LOG_FAIL, MOD_SESSION, "Digest authentication unsccessfully.\n");
        return fail_at(27, 9012);
    }
    if (status != 200) {
        LOG(LOG_FAIL, MOD_SESSION, "Download file unsuccessfully\n.");
        return fail_at(ex.no_ok, 9010);
    }
    if (end < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't find the begining of data.\n");
        return fail_at(ex.no_end, 9010);
    }
    return receive_body(s, ex, digest, file_size, chunk, static_cast<size_t>(end), have, deadline);
}

std::string get_request(const ServerUrl &u, const std::string &auth_line)
{
    std::string r = "GET " + u.path + " HTTP/1.1\r\nHost: " + u.host_header +
                    "\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\nPragma: no-cache\r\n"
                    "Cache-Control: no-cache\r\nConnection: close\r\n";
    if (!auth_line.empty())
        r += auth_line + "\r\n";
    return r + "\r\n";
}

// Kind of a download's file type for downpar, or -1.
int file_kind(const char *file_type)
{
    static const struct {
        const char *long_name;
        const char *short_name;
    } kTypes[] = {{"1 Firmware Upgrade Image", "1"}, {"2 Web Content", "2"}, {"3 Vendor Configuration File", "3"}};
    for (int i = 0; i < 3; ++i)
        if (strcmp(file_type, kTypes[i].long_name) == 0 || strcmp(file_type, kTypes[i].short_name) == 0)
            return i;
    return -1;
}

// The transfer after the URL was resolved and the image size fixed.
int fetch(TR_download *args, ServerUrl *u, char *chunk)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(dl_transfer_limit);
    Socket s;
    const int connected = s.open_tcp() ? connect_to(&s, u) : 9002;
    if (connected != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Download connect auth Unsuccessfully\r\n");
        return connected;
    }
    const bool creds = args->username[0] != '\0' && args->password[0] != '\0';
    std::string line;
    if (creds) {
        line = basic_line(args->username, args->password);
        if (line.empty())
            return 9002;
    }
    std::string request = get_request(*u, line);
    explicit_bzero(line.data(), line.size());
    const Phase phase = creds ? Phase::Basic : Phase::Plain;
    const Exits &ex = creds ? kBasicExits : kPlainExits;
    const int sent = net_send(s.fd, s.tls, request.c_str(), dl_io_timeout);
    explicit_bzero(request.data(), request.size());
    if (sent != 0)
        return fail_at(ex.send, 9002);
    std::string header;
    int rc = receive_file(s, phase, args->file_size, deadline, chunk, &header);
    if (rc != 401)
        return rc;

    // Digest, on a new connection.
    if (!s.open_tcp())
        return fail_at(21, 9002);
    if (const int c = connect_to(&s, u); c != 0)
        return fail_at(22, c);
    char auth[AUTH_HEADER_SIZE];
    rc = strchr(args->username, '"') != nullptr
             ? -1
             : get_auth_info(header.c_str(), auth, sizeof auth, args->url, args->username, args->password);
    if (rc == -2) {
        LOG(LOG_FAIL, MOD_SESSION, "Basic authentication unsuccessfully\n");
        return fail_at(23, 9012);
    }
    if (rc != 0 || auth[0] == '\0')
        return fail_at(24, 9002);
    request = get_request(*u, auth);
    explicit_bzero(auth, sizeof auth);
    const int sent2 = net_send(s.fd, s.tls, request.c_str(), dl_io_timeout);
    explicit_bzero(request.data(), request.size());
    if (sent2 != 0)
        return fail_at(25, 9002);
    return receive_file(s, Phase::Digest, args->file_size, deadline, chunk, &header);
}

// The device's own web server leaves a configuration backup in the upload
// directory: fetch it there with wget (an argument list, no shell), waiting
// at most ul_backup_timeout seconds.
void fetch_config_backup(void)
{
    char dir[PATH_MAX];
    if (router_path(dir, sizeof dir, "/etc/Quillon/conf/upload/") != 0)
        return;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return;
    pid_t pid = -1;
    char arg0[] = "wget";
    char arg1[] = "http://127.0.0.1/bakset/config.bin";
    char *argv[] = {arg0, arg1, nullptr};
    char *envp[] = {nullptr};
    int rc = posix_spawn_file_actions_addchdir_np(&actions, dir);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawnp(&pid, "wget", &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        LOG(LOG_NOTICE, MOD_SESSION, "configuration backup not fetched\n");
        return;
    }
    const time_t deadline = time(nullptr) + ul_backup_timeout;
    int status = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR))
            return;
        if (time(nullptr) >= deadline) {
            (void)kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            LOG(LOG_NOTICE, MOD_SESSION, "configuration backup fetch stopped\n");
            return;
        }
        const timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// One PUT and its one-chunk response: 0 for a 2xx status, 401, or a fault.
int put_once(ServerUrl *u, const std::string &request, std::string *response)
{
    Socket s;
    if (!s.open_tcp()) {
        LOG(LOG_FAIL, MOD_SESSION, "Socket error\n");
        return 9002;
    }
    if (const int c = connect_to(&s, u); c != 0)
        return c;
    if (net_send(s.fd, s.tls, request.c_str(), ul_io_timeout) != 0)
        return 9002;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[UL_RESPONSE_SIZE + 1]);
    if (buf == nullptr)
        return 9002;
    const int n = net_recv(s.fd, s.tls, buf.get(), UL_RESPONSE_SIZE + 1, ul_io_timeout);
    if (n == SOCK_NOT_READY || n == SOCK_SECURE)
        return 9002;
    if (n <= 0)
        return 9011;
    const int status = http_status_code(buf.get(), static_cast<size_t>(n));
    if (status >= 200 && status < 300)
        return 0;
    if (status == 401) {
        response->assign(buf.get(), static_cast<size_t>(n));
        return 401;
    }
    return 9011;
}

// The Digest Authorization line answering an upload's 401, or a fault.
int upload_digest_line(const std::string &response, const char *url, const char *username,
                       const char *password, char *out, size_t size)
{
    const char *line = strstr(response.c_str(), "WWW-Authenticate");
    if (line == nullptr)
        return 9002;
    const char *p = line;
    while (*p != '\0' && *p != '\r' && *p != '\n' && *p != ' ' && *p != '\t')
        ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (strncmp(p, "Digest", 6) != 0 || (p[6] != ' ' && p[6] != '\t')) {
        LOG(LOG_FAIL, MOD_SESSION, "auth failed\n");
        return 9012;
    }
    if (strchr(username, '"') != nullptr)
        return 9002;
    DigestAuth record;
    int rc = get_digest_param_value(p + 6, &record, url, username, password);
    if (rc == 0) {
        (void)copy_field(record.method, sizeof record.method, "PUT");
        (void)copy_field(record.algorithm, sizeof record.algorithm, "MD5");
        rc = get_digest_auth_info(&record, out, size);
    }
    explicit_bzero(&record, sizeof record);
    return rc == 0 ? 0 : 9002;
}

} // namespace

void append_trace(const char *line)
{
    char path[PATH_MAX];
    if (router_path(path, sizeof path, "/tmp/tracer") != 0)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!write(fd, line, strlen(line));
    close(fd);
}

void free_image(void)
{
    free(imageptr);
    imageptr = nullptr;
    dl_len = 0;
}

int http_status_code(const char *text, size_t length)
{
    // "HTTP/" digit "." digit SP NNN
    if (length < 12 || strncmp(text, "HTTP/", 5) != 0)
        return -1;
    const char *sp = static_cast<const char *>(memchr(text, ' ', length < 16 ? length : 16));
    if (sp == nullptr || static_cast<size_t>(sp - text) + 4 > length)
        return -1;
    int code = 0;
    for (int i = 1; i <= 3; ++i) {
        if (sp[i] < '0' || sp[i] > '9')
            return -1;
        code = code * 10 + (sp[i] - '0');
    }
    if (static_cast<size_t>(sp - text) + 4 < length && sp[4] != ' ' && sp[4] != '\r' && sp[4] != '\n')
        return -1;
    return code;
}

long http_header_end(const char *text, size_t length)
{
    const void *p = memmem(text, length, "\r\n\r\n", 4);
    if (p == nullptr)
        p = memmem(text, length, "\n\r\n\r", 4);
    return p != nullptr ? static_cast<const char *>(p) - text + 4 : -1;
}

int receive_response(int fd, int phase, uint32_t file_size, std::string *header)
{
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[DL_CHUNK_SIZE + 1]);
    if (chunk == nullptr)
        return 9002;
    free_image();
    Socket s;
    s.fd = fd;
    const Phase p = phase == 2 ? Phase::Digest : phase == 1 ? Phase::Basic : Phase::Plain;
    const int rc = receive_file(s, p, file_size, Clock::now() + std::chrono::seconds(dl_transfer_limit), chunk.get(),
                                header);
    s.fd = -1; // the caller's
    return rc;
}

char *base64en(const char *text)
{
    const size_t length = strlen(text);
    if (length > (SIZE_MAX - 8) / 4 * 3)
        return nullptr;
    const size_t size = (length + 2) / 3 * 4 + 1;
    auto *out = static_cast<char *>(malloc(size));
    if (out == nullptr)
        return nullptr;
    if (Base64Enc(out, size, reinterpret_cast<const unsigned char *>(text), length) < 0) {
        free(out);
        return nullptr;
    }
    return out;
}

int dev_download_file(TR_download *args)
{
    // An image left from an earlier download goes first.
    free_image();
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[DL_CHUNK_SIZE + 1]);
    const auto flash_size = lib_function<board_void_fn>(dev_sysflashsizeget_func);
    const auto kill_apps = lib_function<board_void_fn>(dev_killallapps_func);
    const auto parse = lib_function<board_parse_fn>(dev_parseimagedata_func);
    if (chunk == nullptr || flash_size == nullptr || kill_apps == nullptr || parse == nullptr)
        return 9002;
    const int64_t flash = flash_size();
    const int64_t limit = flash + DL_FLASH_MARGIN;
    if (args->file_size == 0)
        args->file_size = limit <= 0 ? 0 : limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit);
    if (static_cast<int64_t>(args->file_size) > limit) {
        LOG(LOG_FAIL, MOD_SESSION, "File Size is over by %lld error\n",
            static_cast<long long>(args->file_size - limit));
        return 9001;
    }
    ServerUrl u;
    if (has_control(args->username) || has_control(args->password) || has_control(args->url) ||
        !resolve_url(args->url, &u)) {
        LOG(LOG_FAIL, MOD_SESSION, "Get file server ip and name unsuccessfully\n");
        return 9002;
    }
    const int rc = fetch(args, &u, chunk.get());
    if (rc != 0)
        return rc;
    const int kind = file_kind(args->file_type);
    if (kind < 0) {
        free_image();
        LOG(LOG_FAIL, MOD_SESSION, "The invalid file type : %s\n", args->file_type);
        return fail_at(33, 9003);
    }
    imagetype = 0;
    imagetype = parse(imageptr, dl_len, kind);
    if (imagetype == 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Invalid file\n");
        free_image();
        return 9018;
    }
    return 0;
}

int dev_upload_func(char *buffer, const char *name)
{
    const auto fn = lib_function<board_data_fn>(name);
    if (fn == nullptr)
        return -1;
    const int rc = fn(buffer, UL_BODY_SIZE);
    if (rc != 0)
        LOG(LOG_FAIL, MOD_SESSION, "call vendor upload function fail!\n");
    return rc;
}

int dev_upload(const char *file_type, const char *url, const char *username, const char *password)
{
    fetch_config_backup();
    const char *function = nullptr;
    const char *failure = nullptr;
    if (strcmp(file_type, "1 Vendor Configuration File") == 0) {
        function = get_upfig;
        failure = "Get device config file fail!\n";
    } else if (strcmp(file_type, "2 Vendor Log File") == 0) {
        function = get_uplog;
        failure = "Get device syslog fail!\n";
    } else {
        LOG(LOG_FAIL, MOD_SESSION, "FileType is unvalid\n");
        return 9003;
    }
    std::unique_ptr<char[]> body(new (std::nothrow) char[UL_BODY_SIZE + 1]());
    if (body == nullptr)
        return 9002;
    if (dev_upload_func(body.get(), function) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "%s", failure);
        return 9002;
    }
    const std::string text(body.get(), strnlen(body.get(), UL_BODY_SIZE));
    const std::string length = std::to_string(text.size());
    ServerUrl u;
    if (has_control(username) || has_control(password) || has_control(url) || !resolve_url(url, &u))
        return 9002;
    std::string request = "PUT " + u.path + " HTTP/1.1\r\nHost: " + u.host_header +
                          "\r\nUser-Agent: Mozilla/5.0\r\nConnection:keep-alive\r\nContent-Type: text/plain\r\n"
                          "Content-Length:" + length + "\r\n";
    if (username[0] != '\0') {
        std::string line = basic_line(username, password);
        if (line.empty())
            return 9002;
        request += line + "\r\n";
        explicit_bzero(line.data(), line.size());
    }
    request += "\r\n" + text + "\r\n";
    std::string response;
    int rc = put_once(&u, request, &response);
    explicit_bzero(request.data(), request.size());
    if (rc != 401)
        return rc;
    char auth[AUTH_HEADER_SIZE];
    rc = upload_digest_line(response, url, username, password, auth, sizeof auth);
    if (rc != 0)
        return rc;
    request = "PUT " + u.path + " HTTP/1.1\r\nHost: " + u.host_header +
              "\r\nUser-Agent: gSOAP/2.7\r\nConnection:keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: " + length + "\r\n" + auth + "\r\n\r\n" + text;
    explicit_bzero(auth, sizeof auth);
    rc = put_once(&u, request, &response);
    explicit_bzero(request.data(), request.size());
    if (rc == 401) {
        LOG(LOG_FAIL, MOD_SESSION, "Digest authentication unsccessfully!\n");
        return 9012;
    }
    return rc;
}
