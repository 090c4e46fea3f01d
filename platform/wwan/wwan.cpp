// libwwan: the AT command exchange over a modem's tty (termios, raw mode)
// and facts about USB modems read from the USB device tree.
#include "wwan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "router_root.h"

namespace {

// A modem that never stops talking cannot hold the caller longer than this
// beyond its idle time-out, nor make it read more than this many bytes.
constexpr long kMaxExchangeExtraUs = 30L * 1000 * 1000;
// Only bytes thrown away for lack of room in answer count toward this cap, so the total read may
// be answer_size - 1 plus just over this many.
constexpr size_t kMaxDropped = 1u << 20;
// Writing the command: how long a full output queue may stall it.
constexpr long kWriteWaitUs = 2L * 1000 * 1000;

// The monotonic clock keeps deadlines from moving when the wall clock is set. Example: 3 s and
// 250000000 ns give 3250000 µs.
long long now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

// Waits for fd to become readable (or writable) for at most us microseconds.
// 1 ready, 0 timed out, -1 failed.
int wait_fd(int fd, bool for_write, long long us)
{
    // select can only watch descriptors below FD_SETSIZE, and FD_SET on a larger one would write
    // past the set.
    if (fd >= FD_SETSIZE)
        return -1;
    // A negative wait becomes 0, which makes select poll once and return at once.
    if (us < 0)
        us = 0;
    for (;;) {
        fd_set set;
        // The set and the timeout are rebuilt on each pass because select may change both.
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv;
        tv.tv_sec = static_cast<time_t>(us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
        long long start = now_us();
        int r = select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
        if (r >= 0)
            return r > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
        // Retries wait only for what is left. Example: a 500000 µs wait interrupted after 200000
        // µs is retried with 300000 µs.
        us -= now_us() - start;
        if (us <= 0)
            return 0;
    }
}

// Writes all of text; 0 or -1.
int write_all(int fd, const char *text, size_t len)
{
    size_t done = 0;
    // The deadline is fixed once, so it bounds the total stall of the whole command, not each
    // write.
    long long deadline = now_us() + kWriteWaitUs;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            long long left = deadline - now_us();
            // On a full output queue the loop waits for the descriptor to become writable for the
            // time remaining, and gives up on a time-out or an error.
            if (left <= 0 || wait_fd(fd, true, left) <= 0)
                return -1;
            continue;
        }
        // A write of 0 bytes or any other error ends the command.
        return -1;
    }
    return 0;
}

// Raw 8-bit line, no echo, no line discipline, modem control lines ignored.
void set_raw(int fd, struct termios *saved, bool *have_saved)
{
    *have_saved = tcgetattr(fd, saved) == 0;
    if (!*have_saved)
        return; // not a terminal: exchange bytes as they are
    // The changes go to a copy, so the caller can restore saved after the exchange.
    struct termios tio = *saved;
    cfmakeraw(&tio);
    // CLOCAL makes reads and writes ignore the modem status lines, and CREAD turns the receiver
    // on.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    // With VMIN and VTIME at 0, read returns at once with whatever is queued, so all waiting is
    // done by wait_fd.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    // Input queued before the command is discarded, so old modem output is not taken as part of
    // the answer.
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
}

// Reads a small text file into out (NUL-terminated, cut to fit). 0 or -1.
int read_small(const char *path, char *out, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A single read of at most size - 1 bytes leaves room for the NUL, so size must be at least 1.
    // Longer files are cut.
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    out[n] = '\0';
    return 0;
}

// Example: a file holding "1a2b\n" gives 0x1a2b. Empty text, non-hex text, trailing text other
// than newlines and spaces, and values above 0xFFFF are all refused.
int read_hex_id(const char *dir, const char *name, unsigned int *value)
{
    char path[4096];
    char text[32];
    // A path that does not fit is refused rather than truncated.
    if (std::snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path) ||
        read_small(path, text, sizeof text) != 0)
        return -1;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 16);
    if (end == text || errno != 0 || v > 0xFFFFu)
        return -1;
    while (*end == '\n' || *end == ' ')
        ++end;
    if (*end != '\0')
        return -1;
    *value = static_cast<unsigned int>(v);
    return 0;
}

bool file_contains(const char *path, const char *text)
{
    // Only the first 511 bytes of the file are searched.
    char content[512];
    if (read_small(path, content, sizeof content) != 0)
        return false;
    // The match is a case-sensitive substring match.
    return std::strstr(content, text) != nullptr;
}

// True when the device directory's product string or one of its interface
// sub-directories' names contains text.
bool device_presents(const char *dev, const char *text)
{
    char path[4096];
    if (std::snprintf(path, sizeof path, "%s/product", dev) < static_cast<int>(sizeof path) &&
        file_contains(path, text))
        return true;
    DIR *d = opendir(dev);
    if (d == nullptr)
        return false;
    bool found = false;
    while (!found) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        // This skips "." and ".." along with any other name that starts with a dot.
        if (e->d_name[0] == '.')
            continue;
        // Entries with no interface file fail the read and are passed over.
        if (std::snprintf(path, sizeof path, "%s/%s/interface", dev, e->d_name) <
                static_cast<int>(sizeof path) &&
            file_contains(path, text))
            found = true;
    }
    closedir(d);
    return found;
}

} // namespace

// Returns the number of answer bytes stored, or -1. The answer is emptied before anything else, so
// it is an empty string when a later step fails.
int send_AT_command(const char *device, const char *command, char *answer, size_t answer_size,
                    long seconds, long microseconds)
{
    if (answer == nullptr || answer_size == 0)
        return -1;
    answer[0] = '\0';
    if (device == nullptr || command == nullptr)
        return -1;
    char path[4096];
    if (router_path(path, sizeof path, device) != 0)
        return -1;
    // O_NONBLOCK keeps the open from waiting and makes reads and writes return EAGAIN instead of
    // blocking. O_NOCTTY keeps the tty from becoming the controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct termios saved;
    bool have_saved = false;
    set_raw(fd, &saved, &have_saved);

    int result = -1;
    // The command is sent byte for byte; no line ending is appended.
    if (write_all(fd, command, std::strlen(command)) == 0) {
        if (seconds < 0)
            seconds = 0;
        if (microseconds < 0)
            microseconds = 0;
        // Example: seconds 1 and microseconds 500000 give an idle time-out of 1500000 µs.
        long long idle = static_cast<long long>(seconds) * 1000000LL + microseconds;
        long long deadline = now_us() + idle + kMaxExchangeExtraUs;
        size_t stored = 0;
        size_t dropped = 0;
        char chunk[1024];
        for (;;) {
            long long left = deadline - now_us();
            // Each wait is the idle time clipped to what remains before the deadline. Example:
            // idle 1500000 with 400000 left waits 400000. The loop therefore ends after a full
            // idle period of silence or at the deadline.
            long long wait = idle < left ? idle : left;
            if (wait <= 0 || wait_fd(fd, false, wait) <= 0)
                break;
            ssize_t n = read(fd, chunk, sizeof chunk);
            // Interrupted or spurious empty reads go back to waiting.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                break; // closed or failed: the answer so far stands
            size_t got = static_cast<size_t>(n);
            // One byte is kept for the NUL. Example: answer_size 64, stored 60, got 10 gives room
            // 3, keep 3 and dropped 7.
            size_t room = answer_size - 1 - stored;
            size_t keep = got < room ? got : room;
            std::memcpy(answer + stored, chunk, keep);
            stored += keep;
            dropped += got - keep;
            if (dropped > kMaxDropped)
                break;
        }
        answer[stored] = '\0';
        // Bytes dropped for lack of room are not counted in the result.
        result = static_cast<int>(stored);
    }
    // Settings are restored only when they were read, which is not the case for a non-terminal.
    if (have_saved)
        tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    return result;
}

int check_3g_card(unsigned int vendor, unsigned int product, const char *text)
{
    // An empty text would match every file through strstr, so it is refused early.
    if (text == nullptr || text[0] == '\0')
        return 0;
    char base[4096];
    if (router_path(base, sizeof base, "/sys/bus/usb/devices") != 0)
        return 0;
    DIR *d = opendir(base);
    if (d == nullptr)
        return 0;
    int found = 0;
    while (found == 0) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] == '.')
            continue;
        char dev[4096];
        if (std::snprintf(dev, sizeof dev, "%s/%s", base, e->d_name) >= static_cast<int>(sizeof dev))
            continue;
        unsigned int v = 0;
        unsigned int p = 0;
        // Entries without readable hex id files, or whose ids differ, are skipped.
        if (read_hex_id(dev, "idVendor", &v) != 0 || read_hex_id(dev, "idProduct", &p) != 0 ||
            v != vendor || p != product)
            continue;
        if (device_presents(dev, text))
            found = 1;
    }
    closedir(d);
    return found;
}

// Returns 1 for null, for a name containing control or non-ASCII bytes, for a blank name, or for a
// bare modem result or error reply; otherwise 0.
int is_bad_card_model_name(const char *name)
{
    if (name == nullptr)
        return 1;
    size_t start = 0;
    size_t len = std::strlen(name);
    for (size_t k = 0; k < len; ++k) {
        unsigned char c = static_cast<unsigned char>(name[k]);
        // The whole string is checked before any trimming, so even a trailing tab makes the name
        // bad.
        if (c < 0x20 || c >= 0x7f)
            return 1;
    }
    // Only spaces are trimmed. Example: "  OK " becomes "OK", which is then refused.
    while (start < len && name[start] == ' ')
        ++start;
    while (len > start && name[len - 1] == ' ')
        --len;
    if (start == len)
        return 1;
    const char *t = name + start;
    size_t n = len - start;
    static const char *const kBare[] = {"OK", "ERROR", "NO CARRIER", "COMMAND NOT SUPPORT"};
    // These must match exactly after trimming, so "OK2" passes.
    for (const char *b : kBare)
        if (n == std::strlen(b) && std::strncmp(t, b, n) == 0)
            return 1;
    static const char *const kPrefix[] = {"+CME ERROR", "+CMS ERROR"};
    // These only need to start the name, so "+CME ERROR: 10" is refused.
    for (const char *p : kPrefix)
        if (n >= std::strlen(p) && std::strncmp(t, p, std::strlen(p)) == 0)
            return 1;
    return 0;
}
