// Single-instance pid files held with an flock.
#include "pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "router_root.h"

namespace {

int write_pid(int fd)
{
    char pid[24];
    int len = std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    if (len < 0 || static_cast<size_t>(len) >= sizeof pid || ftruncate(fd, 0) != 0 ||
        pwrite(fd, pid, static_cast<size_t>(len), 0) != len)
        return -1;
    return 0;
}

} // namespace

pid_state take_pid_file(pid_file *pf, const char *abs_path)
{
    pf->fd = -1;
    if (router_path(pf->path, sizeof pf->path, abs_path) != 0)
        return PID_FAILED;
    // A run that ends deletes the file while still holding the lock; one that
    // opened the old file just before then locks a file no longer under the
    // name, so it checks the name and starts again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(pf->path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return PID_FAILED;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return PID_BUSY;
        }
        struct stat held;
        struct stat named;
        if (fstat(fd, &held) != 0 || stat(pf->path, &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            close(fd);
            continue;
        }
        char old[32];
        ssize_t n = pread(fd, old, sizeof old, 0);
        if (n > 0) {
            // Left by a run that was killed: this run refuses and removes it
            // (under the lock, so no live run's file is touched); the next
            // run starts normally.
            unlink(pf->path);
            close(fd);
            return PID_STALE;
        }
        if (write_pid(fd) != 0) {
            unlink(pf->path);
            close(fd);
            return PID_FAILED;
        }
        pf->fd = fd;
        return PID_OWNED;
    }
    return PID_FAILED;
}

int rewrite_pid_file(pid_file *pf)
{
    return pf->fd >= 0 ? write_pid(pf->fd) : -1;
}

void release_pid_file(pid_file *pf)
{
    if (pf->fd < 0)
        return;
    unlink(pf->path);
    close(pf->fd);
    pf->fd = -1;
}

pid_t pid_file_holder(const char *abs_path)
{
    char path[4096];
    if (router_path(path, sizeof path, abs_path) != 0)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    pid_t pid = 0;
    // A shared lock that cannot be had means a live holder of the exclusive
    // one; a lock that can be had is given back at once.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            char text[32];
            ssize_t n = pread(fd, text, sizeof text - 1, 0);
            if (n > 0) {
                text[n] = '\0';
                char *end = nullptr;
                long v = std::strtol(text, &end, 10);
                if (end != text && (*end == '\0' || *end == '\n') && v > 0 && v <= 0x7FFFFFFF)
                    pid = static_cast<pid_t>(v);
            }
        }
    } else {
        flock(fd, LOCK_UN);
    }
    close(fd);
    return pid;
}
