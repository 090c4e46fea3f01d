// Outside commands (argument lists, never a shell, with a time limit) and
// small files written below the root prefix without following links.
#include "mw_sys.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgdb.h"
#include "lib_at_daemon.h"
#include "router_root.h"

extern char **environ;

int mw_run(const char *const argv[], int timeout_s)
{
    if (argv == nullptr || argv[0] == nullptr)
        return -1;
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return -1;
    // Polled every 10 ms: outside commands are short, and the daemon keeps
    // no SIGCHLD handler of its own.
    long long waited_ms = 0;
    const long long limit_ms = timeout_s > 0 ? static_cast<long long>(timeout_s) * 1000 : 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // 127: the child could not run the command. Where posix_spawn
        // forks instead of sharing memory with the child (uClibc-ng,
        // qemu-user), that is how a missing command comes back.
        if (r == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (waited_ms >= limit_ms) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        waited_ms += 10;
    }
}

int mw_write_file(const char *abs_path, const char *text)
{
    if (text == nullptr)
        return -1;
    return mw_write_data(abs_path, text, std::strlen(text));
}

int mw_write_data(const char *abs_path, const void *data, size_t len)
{
    if (abs_path == nullptr || data == nullptr)
        return -1;
    char path[4096];
    char tmp[4096 + 16];
    if (router_path(path, sizeof path, abs_path) != 0 ||
        std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= static_cast<int>(sizeof tmp))
        return -1;
    // mkstemp creates the temporary name exclusively, so no link is followed;
    // rename then replaces the name itself (a link there included).
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    bool ok = fchmod(fd, 0644) == 0;
    while (ok && done < len) {
        ssize_t n = write(fd, bytes + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // Synced before the rename and the directory after it: after a power cut
    // the name holds the old or the new data, and a write that returned stays.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return 0;
    *slash = '\0';
    const int dir = open(slash == path ? "/" : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    const bool synced = fsync(dir) == 0;
    close(dir);
    return synced ? 0 : -1;
}

// ---- database keys ----

int key_read_int(unsigned int key, int missing)
{
    int32_t v = 0;
    if (mw_cdb <= 0 || read_cfgdb(mw_cdb, key, &v, sizeof v, 0) != static_cast<int>(sizeof v))
        return missing;
    return v;
}

bool key_read_str(unsigned int key, char *buf, size_t size)
{
    if (size == 0)
        return false;
    buf[0] = '\0';
    if (mw_cdb <= 0)
        return false;
    int rc = read_cfgdb(mw_cdb, key, buf, static_cast<int>(size), CDB_R_ZSTR | CDB_R_TRUNCZ);
    buf[size - 1] = '\0';
    if (rc < 0) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

void key_write_int(unsigned int key, int value)
{
    int32_t v = value;
    if (mw_cdb > 0)
        (void)write_cfgdb(mw_cdb, key, &v, sizeof v, CDB_W_ZERO);
}

void key_write_str(unsigned int key, const char *text)
{
    if (mw_cdb > 0)
        (void)write_cfgdb(mw_cdb, key, text, static_cast<int>(std::strlen(text) + 1), CDB_W_ZERO);
}

int key_read_or_create(unsigned int key)
{
    int32_t v = 0;
    if (mw_cdb <= 0)
        return 0;
    if (read_cfgdb(mw_cdb, key, &v, sizeof v, 0) == static_cast<int>(sizeof v))
        return v;
    key_write_int(key, 0);
    return 0;
}
