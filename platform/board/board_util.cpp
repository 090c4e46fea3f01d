// Database, file and log helpers of the reference device library.

#include "board_internal.h"

#include "cfgdb.h"
#include "fixed_str.h"
#include "router_root.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

namespace board {

namespace {

// Guards the library's read-modify-write sequences (see lock()).
pthread_mutex_t g_board_lock = PTHREAD_MUTEX_INITIALIZER;
// Guards the board log file (its cutting and appending); taken alone, never
// while waiting for g_board_lock, so functions holding that one may log.
pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;

struct LogGuard {
    // Holds the log mutex for the lifetime of the object, so every return path releases it.
    LogGuard() { pthread_mutex_lock(&g_log_lock); }
    ~LogGuard() { pthread_mutex_unlock(&g_log_lock); }
    LogGuard(const LogGuard &) = delete;
    LogGuard &operator=(const LogGuard &) = delete;
};

constexpr size_t kLogLimit = 256 * 1024; // the log is cut in half beyond this

bool write_all(int fd, const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    // Loops over short writes and retries on EINTR. A zero-byte write counts as failure, so the
    // loop cannot spin.
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The library's one database handle on the default root, opened on first use
// and kept: opening a handle for every getter cost more than the reads it
// served. libcfgdb's calls are safe from any thread, and a handle stays good
// in a forked child (libcfgdb reopens the database there). When ROUTER_ROOT
// names another root (the tests give each case its own) the handle is
// replaced; it is closed when the library is unloaded.
struct SharedDb {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    // A value of 0 or below means no open handle, and the next shared_handle call opens one.
    int handle = 0;
    // The root the handle was opened for, compared on every call.
    char root[PATH_MAX] = "";

    ~SharedDb()
    {
        pthread_mutex_lock(&mu);
        if (handle > 0)
            close_cfgdb(handle);
        handle = 0;
        pthread_mutex_unlock(&mu);
    }
};

SharedDb g_db;

int shared_handle()
{
    char root[PATH_MAX];
    // The root is computed on every call, so a change of ROUTER_ROOT is noticed.
    if (router_path(root, sizeof root, "/var/cfgdb") != 0)
        return CDB_RC_EINVAL;
    pthread_mutex_lock(&g_db.mu);
    // Reopens when there is no handle, or when the root differs from the recorded one.
    if (g_db.handle <= 0 || std::strcmp(root, g_db.root) != 0) {
        if (g_db.handle > 0)
            close_cfgdb(g_db.handle);
        g_db.handle = open_cfgdb(nullptr, 0); // failed opens are tried again
        // The root is recorded even after a failed open. The handle stays at 0 or below, so the
        // next call opens again.
        std::snprintf(g_db.root, sizeof g_db.root, "%s", root);
    }
    // The handle is copied while the mutex is held and then returned.
    const int handle = g_db.handle;
    pthread_mutex_unlock(&g_db.mu);
    return handle;
}

} // namespace

void lock()
{
    pthread_mutex_lock(&g_board_lock);
}

void unlock()
{
    pthread_mutex_unlock(&g_board_lock);
}

// ---- Db --------------------------------------------------------------------

Db::Db() : handle_(shared_handle()) {}

bool Db::read_int(unsigned key, long long *out) const
{
    int64_t v = 0;
    // Reads into a signed 64-bit value, then widens it to long long.
    if (read_cfgdb(handle_, key, &v, sizeof v, CDB_R_SNUM) < 0)
        return false;
    *out = v;
    return true;
}

bool Db::read_text(unsigned key, char *out, size_t size) const
{
    // read_cfgdb takes an int size, so a zero size or one beyond INT_MAX is refused.
    if (size == 0 || size > INT_MAX)
        return false;
    return read_cfgdb(handle_, key, out, static_cast<int>(size), CDB_R_TRUNCZ) >= 0;
}

bool Db::read_bytes(unsigned key, void *out, size_t n) const
{
    unsigned char buf[64];
    if (n > sizeof buf)
        return false;
    // Reads into a 64-byte scratch buffer and demands the exact length. A stored 6-byte MAC read
    // as 4 bytes fails.
    const int len = read_cfgdb(handle_, key, buf, sizeof buf, CDB_R_NONE);
    if (len < 0 || static_cast<size_t>(len) != n)
        return false;
    std::memcpy(out, buf, n);
    return true;
}

bool Db::exists(unsigned key) const
{
    // A null buffer of length 0 only probes whether the key is present.
    return read_cfgdb(handle_, key, nullptr, 0, 0) >= 0;
}

bool Db::write_int(unsigned key, long long value, int width) const
{
    if (width == 2) {
        // A width of 2 keeps the low 16 bits, so 70000 is stored as 4464.
        const auto v = static_cast<int16_t>(value);
        return write_cfgdb(handle_, key, &v, sizeof v, CDB_W_NONE) >= 0;
    }
    const auto v = static_cast<int32_t>(value);
    return write_cfgdb(handle_, key, &v, sizeof v, CDB_W_NONE) >= 0;
}

bool Db::write_text(unsigned key, const char *text) const
{
    // The terminator is stored too.
    const size_t n = std::strlen(text) + 1;
    if (n > CDB_MAX_VALUE)
        return false;
    return write_cfgdb(handle_, key, text, static_cast<int>(n), CDB_W_NONE) >= 0;
}

bool Db::write_bytes(unsigned key, const void *data, size_t n) const
{
    if (n > CDB_MAX_VALUE)
        return false;
    return write_cfgdb(handle_, key, data, static_cast<int>(n), CDB_W_NONE) >= 0;
}

bool Db::remove(unsigned key) const
{
    const int rc = write_cfgdb(handle_, key, nullptr, 0, CDB_W_RMID);
    // Removing an absent key counts as success, so delete_row can clear every key of a row whether
    // it was set or not.
    return rc >= 0 || rc == CDB_RC_NOID;
}

bool Db::begin_batch() const
{
    return begin_batch_cfgdb(handle_) == 0;
}

bool Db::end_batch(bool commit) const
{
    return end_batch_cfgdb(handle_, commit ? 1 : 0) == 0;
}

long long bump_counter(const Db &db, unsigned key)
{
    long long n = 0;
    // A missing counter starts at 0, so the first bump returns 1. A failed write gives -1.
    if (!db.read_int(key, &n))
        n = 0;
    ++n;
    return db.write_int(key, n) ? n : -1;
}

// ---- files -----------------------------------------------------------------

std::string fixed_path(const char *abs_path)
{
    char path[PATH_MAX];
    // Returns an empty string when the root cannot be applied, and callers test for that.
    if (router_path(path, sizeof path, abs_path) != 0)
        return {};
    return path;
}

int make_dirs(const std::string &dir)
{
    if (dir.empty())
        return -1;
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Starting the search one past pos skips the leading slash, so "/a/b" creates "/a" and
        // then "/a/b", never "".
        pos = dir.find('/', pos + 1);
        part = dir.substr(0, pos);
        // A directory that already exists is fine.
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    struct stat st{};
    // The final stat catches a component that exists as a file, since mkdir reports EEXIST for a
    // file as well.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int write_file_atomic(const std::string &path, const void *data, size_t len, unsigned mode)
{
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos)
        return -1;
    // "/x" gives the directory "/". A path without any slash was refused above.
    const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (make_dirs(dir) != 0)
        return -1;
    // The pid in the name keeps two processes from sharing a temporary file.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return -1;
    // Written under another name and renamed only after fsync, so a power cut
    // never leaves a half-written image where the device looks for it.
    bool ok = write_all(fd, data, len) && fsync(fd) == 0;
    // close always runs, and its failure also fails the write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        // The temporary file is removed on any failure, so the target is either untouched or
        // complete.
        unlink(tmp.c_str());
        return -1;
    }
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd); // makes the rename itself durable
        close(dfd);
    }
    return 0;
}

bool read_file(const std::string &path, std::string *out, size_t limit)
{
    // out is emptied even when the open fails.
    out->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the loop with false, and end of file ends it with true.
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        // Takes no more than the bytes left under limit and then stops. A longer file yields its
        // first limit bytes and still returns true.
        const size_t take = std::min(static_cast<size_t>(n), limit - out->size());
        out->append(buf, take);
        if (out->size() >= limit)
            break;
    }
    close(fd);
    return ok;
}

// ---- board log -------------------------------------------------------------

void board_log(const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Messages longer than 511 characters are cut by vsnprintf.
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tm{};
    gmtime_r(&now, &tm);
    // A UTC timestamp; it is left empty if strftime fails.
    if (strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        stamp[0] = '\0';
    std::string line = std::string(stamp) + " " + text + "\n";

    const std::string path = fixed_path("/var/log/board.log");
    if (path.empty() || make_dirs(path.substr(0, path.rfind('/'))) != 0)
        return;
    // The lock is taken only after formatting, so it covers just the file work.
    LogGuard guard;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kLogLimit) {
        // Keeps the newer half so that the log never fills the flash.
        std::string old;
        if (read_file(path, &old, kLogLimit * 2)) {
            // The cut falls at the first newline past the midpoint, so the kept half starts on a
            // whole line. Without a newline, everything old is dropped and only the new line
            // remains.
            size_t cut = old.find('\n', old.size() / 2);
            old.erase(0, cut == std::string::npos ? old.size() : cut + 1);
            old += line;
            // If the rewrite fails, control falls through to a plain append.
            if (write_file_atomic(path, old.data(), old.size()) == 0)
                return;
        }
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)write_all(fd, line.data(), line.size());
    close(fd);
}

void board_log_tail(char *out, size_t size)
{
    // A size of 0 leaves out untouched.
    if (size == 0)
        return;
    out[0] = '\0';
    std::string text;
    {
        // Reads under the log lock, so the read does not overlap with a cut.
        LogGuard guard;
        if (!read_file(fixed_path("/var/log/board.log"), &text, kLogLimit * 2))
            return;
    }
    size_t start = 0;
    if (text.size() > size - 1) {
        // Keeps at most size-1 bytes, starting just after a newline. With size 101 and 250 bytes
        // of text, the search starts at 149, so a newline there yields exactly the last 100 bytes.
        // Without a newline, the result is empty.
        start = text.find('\n', text.size() - (size - 1) - 1);
        start = start == std::string::npos ? text.size() : start + 1;
    }
    copy_field(out, size, text.c_str() + start);
}

// ---- value helpers ---------------------------------------------------------

bool is_ipv4(const char *text)
{
    in_addr a{};
    return inet_pton(AF_INET, text, &a) == 1;
}

void format_ipv4(uint32_t net, char *out, size_t size)
{
    in_addr a{};
    // net is already in network order and is stored unchanged.
    a.s_addr = net;
    char buf[INET_ADDRSTRLEN];
    copy_field(out, size, inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr ? buf : "0.0.0.0");
}

bool parse_mac(const char *text, unsigned char mac[6])
{
    // Only the exact form of six two-digit groups, 17 characters long, is accepted.
    if (std::strlen(text) != 17)
        return false;
    for (int i = 0; i < 6; ++i) {
        unsigned v = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = text[i * 3 + j];
            int d;
            // Hex digits of either case are accepted.
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        // Separators must sit at offsets 2, 5, 8, 11 and 14.
        if (i < 5 && text[i * 3 + 2] != ':')
            return false;
        mac[i] = static_cast<unsigned char>(v);
    }
    return true;
}

void format_mac(const unsigned char mac[6], char *out, size_t size)
{
    // The output is always uppercase, so a parse followed by a format normalises case.
    static const char kHex[] = "0123456789ABCDEF";
    char buf[18];
    for (int i = 0; i < 6; ++i) {
        buf[i * 3] = kHex[mac[i] >> 4];
        buf[i * 3 + 1] = kHex[mac[i] & 15];
        // The last group ends in NUL instead of ':', which makes buf a 17-character string.
        buf[i * 3 + 2] = i < 5 ? ':' : '\0';
    }
    copy_field(out, size, buf);
}

// ---- agent notification ----------------------------------------------------

void notify_agent(const char *command, long long number)
{
    // The agent's local change channel: a System V queue keyed on its
    // param.xml. Only an existing queue is used; the library never creates it.
    const std::string anchor = fixed_path("/etc/Quillon/conf/param.xml");
    if (anchor.empty())
        return;
    // ftok fails with -1 when the anchor file does not exist.
    const key_t key = ftok(anchor.c_str(), 0xff);
    if (key == -1)
        return;
    // Flags of 0 open only an existing queue and never create one.
    const int q = msgget(key, 0);
    if (q < 0)
        return;
    struct {
        long type;
        char text[256];
    } msg{};
    // msgsnd requires a positive message type.
    msg.type = 1;
    // The text is "<command> <number>", e.g. "5 300".
    const int n = snprintf(msg.text, sizeof msg.text, "%s %lld", command, number);
    if (n < 0 || static_cast<size_t>(n) >= sizeof msg.text)
        return;
    // The size counts the text and its NUL, not the type field. IPC_NOWAIT makes a full queue fail
    // at once instead of blocking the setter.
    if (msgsnd(q, &msg, static_cast<size_t>(n) + 1, IPC_NOWAIT) != 0)
        board_log("could not tell the agent \"%s %lld\": %s", command, number, strerror(errno));
}

} // namespace board
