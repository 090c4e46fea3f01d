#include "dl_files.h"

#include "dl_parse.h"
#include "fixed_str.h"
#include "router_root.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char *kStorage = "/var/usb/C";
constexpr const char *kBase = "/var/usb/C/.dlas";
constexpr const char *kDownloads = "/var/usb/C/Downloads";
constexpr const char *kScratch = "/var/usb/C/Downloads/tmp_file";
constexpr const char *kPidDir = "/var/run/.dl/";
// A move between two lists in progress: the job path, the list it leaves and
// the list it joins, one a line.
constexpr const char *kMoveRecord = "/var/usb/C/.dlas/.move";
constexpr const char *kSubDirs[] = {"http_dl", "ftp_dl", "bt_dl", "log", "dl_info"};

// The lists a job is taken out of when moved to kDlNoList.
constexpr int kEveryList[] = {kDlFail, kDlDelete, kDlFinish, kDlPaused, kDlQueue, kDlRunning};

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// An owned file descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Creates a directory and its parents with the given mode.
int make_dir_tree(const char *path, mode_t mode)
{
    char buf[PATH_MAX];
    if (copy_field(buf, sizeof buf, path) != 0)
        return -1;
    for (char *p = buf + 1; *p != '\0'; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(buf, mode) != 0 && errno != EEXIST)
            return -1;
        *p = '/';
    }
    if (mkdir(buf, mode) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

int join(char *out, size_t size, const char *dir, const char *name, const char *suffix = "")
{
    const int n = std::snprintf(out, size, "%s%s%s", dir, name, suffix);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        copy_field(out, size, "");
        return -1;
    }
    return 0;
}

int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Opens the directory that holds the last component of path (a path of the
// router's own namespace) and points *leaf at that component. Below the
// storage mount "/var/usb/C" every directory lies on the removable storage,
// which anyone can prepare: each one is opened with O_NOFOLLOW from the mount
// down, so a symbolic link planted in place of a directory is refused, and
// "." and ".." components are refused. Other paths are the router's own and
// are opened below ROUTER_ROOT as they are. Returns the descriptor or -1.
int open_parent(const char *path, const char **leaf)
{
    const char *slash = std::strrchr(path, '/');
    if (path[0] != '/' || slash == nullptr || slash[1] == '\0') {
        errno = EINVAL;
        return -1;
    }
    *leaf = slash + 1;
    const size_t storage_len = std::strlen(kStorage);
    const bool in_storage = std::strncmp(path, kStorage, storage_len) == 0 && path[storage_len] == '/';
    const std::string dir(path, in_storage ? storage_len : static_cast<size_t>(slash - path));
    char rooted[PATH_MAX];
    if (router_path(rooted, sizeof rooted, dir.empty() ? "/" : dir.c_str()) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    Fd fd(open(rooted, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0 || !in_storage)
        return fd.release();
    // The components between the mount and the leaf.
    const char *p = path + storage_len + 1;
    while (p < slash) {
        const char *end = std::strchr(p, '/'); // never null: slash follows
        const std::string name(p, static_cast<size_t>(end - p));
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return -1;
        }
        Fd next(openat(fd.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0)
            return -1;
        std::swap(fd.fd, next.fd);
        p = end + 1;
    }
    return fd.release();
}

// Opens a regular file (O_NOFOLLOW, non-blocking while opening so that a
// planted FIFO cannot hold the run); anything else is refused.
int open_file(const char *path, int flags, mode_t mode)
{
    const char *leaf = nullptr;
    const Fd dir(open_parent(path, &leaf));
    if (dir.fd < 0)
        return -1;
    Fd fd(openat(dir.fd, leaf, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int fl = fcntl(fd.fd, F_GETFL);
    if (fl < 0 || fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        return -1;
    return fd.release();
}

// Creates a directory; an existing one is fine, anything else in its place
// (a symbolic link included) is not.
int make_dir(const char *path, mode_t mode)
{
    const char *leaf = nullptr;
    const Fd dir(open_parent(path, &leaf));
    if (dir.fd < 0)
        return -1;
    if (mkdirat(dir.fd, leaf, mode) == 0)
        return 0;
    struct stat st;
    return errno == EEXIST && fstatat(dir.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) ? 0
                                                                                                          : -1;
}

// Syncs the directory of a descriptor opened with O_PATH.
int sync_dir(int dir)
{
    const Fd readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable.fd < 0 || fsync(readable.fd) != 0 ? -1 : 0;
}

// Makes the last change of a name in path's directory (a rename into it, a
// file created there) durable: until the directory is on disk, a power cut
// may undo it.
int sync_parent(const char *path)
{
    const char *leaf = nullptr;
    const Fd dir(open_parent(path, &leaf));
    return dir.fd < 0 ? -1 : sync_dir(dir.fd);
}

} // namespace

void dl_print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    std::vprintf(fmt, ap);
    std::fflush(stdout);
    vsyslog(LOG_USER | LOG_INFO, fmt, copy);
    va_end(copy);
    va_end(ap);
}

int dl_path(char *out, size_t size, const char *rel)
{
    return join(out, size, kBase, "/", rel);
}

int dl_rename(const char *from, const char *to)
{
    const char *from_leaf = nullptr;
    const char *to_leaf = nullptr;
    const Fd from_dir(open_parent(from, &from_leaf));
    const Fd to_dir(open_parent(to, &to_leaf));
    if (from_dir.fd < 0 || to_dir.fd < 0)
        return -1;
    return renameat(from_dir.fd, from_leaf, to_dir.fd, to_leaf);
}

int dl_unlink(const char *path)
{
    const char *leaf = nullptr;
    const Fd dir(open_parent(path, &leaf));
    if (dir.fd < 0 || unlinkat(dir.fd, leaf, 0) != 0)
        return -1;
    // Synced: a deletion a power cut undid would bring a deleted job back.
    return sync_dir(dir.fd);
}

int dl_list_path(int kind, char *out, size_t size)
{
    const char *name = nullptr;
    switch (kind) {
    case kDlRunning:
    case kDlRunningAlt:
        name = ".dling";
        break;
    case kDlQueue:
        name = ".queue";
        break;
    case kDlPaused:
        name = ".dqueue";
        break;
    case kDlFinish:
        name = ".finish";
        break;
    case kDlSched:
        name = ".sched";
        break;
    case kDlDelete:
        name = ".del";
        break;
    case kDlFail:
        name = ".fail";
        break;
    default:
        copy_field(out, size, "");
        return -1;
    }
    return dl_path(out, size, name);
}

int dl_status_path(const char *job, char *out, size_t size)
{
    char rel[PATH_MAX];
    if (join(rel, sizeof rel, "log/", job_file_name(job)) != 0)
        return -1;
    return dl_path(out, size, rel);
}

int dl_pid_path(const char *job, char *out, size_t size)
{
    return join(out, size, kPidDir, job_file_name(job), ".pid");
}

int dl_make_dirs()
{
    char path[PATH_MAX];
    int rc = 0;
    // The mount point and its parents are the router's own.
    if (router_path(path, sizeof path, kStorage) != 0 || make_dir_tree(path, 0755) != 0 ||
        make_dir(kDownloads, 0755) != 0) {
        dl_print("Create %s failed\n", kDownloads);
        rc = -1;
    }
    if (make_dir(kBase, 0700) != 0) {
        dl_print("Create %s failed\n", kBase);
        return -1;
    }
    for (const char *sub : kSubDirs) {
        if (dl_path(path, sizeof path, sub) != 0 || make_dir(path, 0700) != 0) {
            dl_print("Create %s/%s failed\n", kBase, sub);
            rc = -1;
        }
    }
    return rc;
}

int read_text_lines(const char *path, std::vector<std::string> *lines, size_t max_len)
{
    lines->clear();
    Fd fd(open_file(path, O_RDONLY, 0));
    File f(fd.fd < 0 ? nullptr : fdopen(fd.fd, "r"));
    if (!f)
        return -1;
    fd.release();
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, f.get())) >= 0) {
        size_t len = static_cast<size_t>(n);
        if (len > 0 && buf[len - 1] == '\n')
            --len;
        if (max_len > 0 && len > max_len)
            len = max_len;
        lines->emplace_back(buf, len);
    }
    std::free(buf);
    return 0;
}

int read_job_list(const char *path, std::vector<std::string> *jobs)
{
    std::vector<std::string> lines;
    jobs->clear();
    if (read_text_lines(path, &lines) != 0)
        return -1;
    for (auto &line : lines) {
        if (line.empty())
            continue;
        if (line.find('\0') != std::string::npos || !is_job_path(line.c_str(), kBase))
            break;
        jobs->push_back(std::move(line));
    }
    return 0;
}

size_t count_lines(const char *path)
{
    std::vector<std::string> lines;
    if (read_text_lines(path, &lines) != 0)
        return 0;
    size_t n = 0;
    for (const auto &line : lines)
        if (!line.empty())
            ++n;
    return n;
}

int replace_file(const char *path, const std::string &content)
{
    // The scratch file lies in user-visible storage: whatever was planted
    // under its name goes, and the file is created anew.
    if (dl_unlink(kScratch) != 0 && errno != ENOENT)
        return -1;
    const Fd fd(open_file(kScratch, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (fd.fd < 0)
        return -1;
    // Synced before the rename: after a power cut the list is either the old
    // or the new one, never a half-written one.
    if (write_all(fd.fd, content.data(), content.size()) != 0 || fsync(fd.fd) != 0 ||
        dl_rename(kScratch, path) != 0 || sync_parent(path) != 0) {
        (void)dl_unlink(kScratch);
        return -1;
    }
    return 0;
}

int append_text(const char *path, const std::string &text)
{
    const Fd fd(open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644));
    if (fd.fd < 0)
        return -1;
    // Synced, with the directory of a file it created: after a power cut the
    // line is there whole or, when the call did not return, maybe not at all.
    return write_all(fd.fd, text.data(), text.size()) != 0 || fsync(fd.fd) != 0 || sync_parent(path) != 0 ? -1
                                                                                                          : 0;
}

int remove_job_line(const char *list, const char *job)
{
    std::vector<std::string> lines;
    if (read_text_lines(list, &lines) != 0)
        return 0;
    std::string kept;
    bool removed = false;
    for (const auto &line : lines) {
        if (line_names_job(line.c_str(), job)) {
            removed = true;
            continue;
        }
        kept += line;
        kept += '\n';
    }
    if (!removed)
        return 0;
    if (replace_file(list, kept) != 0) {
        dl_print("Rewrite %s failed\n", list);
        return -1;
    }
    return 0;
}

int remove_from_lists(const char *job, int keep)
{
    char path[PATH_MAX];
    int rc = 0;
    for (int kind : kEveryList)
        if (kind != keep && (dl_list_path(kind, path, sizeof path) != 0 || remove_job_line(path, job) != 0))
            rc = -1;
    return rc;
}

namespace {

int drop_move_record()
{
    return dl_unlink(kMoveRecord) != 0 && errno != ENOENT ? -1 : 0;
}

// A list kind written in a move record; kDlNoList when it is not a number.
int list_kind(const std::string &text)
{
    char *end = nullptr;
    const long kind = std::strtol(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' || kind < 0 || kind > 99 ? kDlNoList : static_cast<int>(kind);
}

// The second half of a move: the job joins the list to unless a line there
// already names it, and the record goes.
int complete_move(const char *job, const char *to)
{
    std::vector<std::string> lines;
    bool listed = false;
    if (read_text_lines(to, &lines) == 0)
        for (const auto &line : lines)
            listed = listed || line_names_job(line.c_str(), job);
    if (!listed && append_text(to, std::string(job) + "\n") != 0) {
        dl_print("Open %s Failed\n", to);
        return -1;
    }
    return drop_move_record();
}

} // namespace

int move_job(const char *job, int from, int to)
{
    char path[PATH_MAX];
    if (to == kDlNoList) {
        if (from != kDlNoList && (dl_list_path(from, path, sizeof path) != 0 || remove_job_line(path, job) != 0))
            return -1;
        return remove_from_lists(job, kDlNoList);
    }
    char target[PATH_MAX];
    if (dl_list_path(to, target, sizeof target) != 0) {
        dl_print("Open %s Failed\n", target);
        return -1;
    }
    if (from == kDlNoList) {
        if (append_text(target, std::string(job) + "\n") != 0) {
            dl_print("Open %s Failed\n", target);
            return -1;
        }
        return 0;
    }
    // Between two lists the move is recorded first (synced): a power cut
    // after the job left its list leaves the record, and the next run
    // completes the move before anything else (finish_move), so the job is
    // in one list whatever moment the power went.
    char record[64];
    std::snprintf(record, sizeof record, "\n%d\n%d\n", from, to);
    if (dl_list_path(from, path, sizeof path) != 0 || replace_file(kMoveRecord, job + std::string(record)) != 0 ||
        remove_job_line(path, job) != 0)
        return -1;
    return complete_move(job, target);
}

int finish_move()
{
    std::vector<std::string> lines;
    if (read_text_lines(kMoveRecord, &lines, PATH_MAX) != 0)
        return 0;
    // The storage is outside input: only a record of a job path and two
    // list files is acted on.
    char from[PATH_MAX];
    char to[PATH_MAX];
    if (lines.size() != 3 || !is_job_path(lines[0].c_str(), kBase) ||
        dl_list_path(list_kind(lines[1]), from, sizeof from) != 0 ||
        dl_list_path(list_kind(lines[2]), to, sizeof to) != 0) {
        dl_print("Unknown move record\n");
        return drop_move_record();
    }
    if (remove_job_line(from, lines[0].c_str()) != 0)
        return -1;
    return complete_move(lines[0].c_str(), to);
}

int set_job_status(const char *job, const char *text)
{
    char path[PATH_MAX];
    if (dl_status_path(job, path, sizeof path) != 0) {
        dl_print("Open Status file failed\n");
        return -1;
    }
    if (std::strcmp(text, "DEL") == 0) {
        if (dl_unlink(path) != 0 && errno != ENOENT) {
            dl_print("Open Status file failed\n");
            return -1;
        }
        return 0;
    }
    if (replace_file(path, text) != 0) {
        dl_print("Open Status file failed\n");
        return -1;
    }
    return 0;
}

int append_job_status(const char *job, const char *text)
{
    char path[PATH_MAX];
    if (dl_status_path(job, path, sizeof path) != 0 || append_text(path, text) != 0) {
        dl_print("Open Status file failed\n");
        return -1;
    }
    return 0;
}

int kill_pid_file(const char *path)
{
    std::vector<std::string> lines;
    if (read_text_lines(path, &lines, 32) != 0)
        return -1;
    if (!lines.empty()) {
        const char *text = lines[0].c_str();
        char *end = nullptr;
        errno = 0;
        const long pid = std::strtol(text, &end, 10);
        if (errno == 0 && end != text && pid > 1 && pid <= INT_MAX)
            kill(static_cast<pid_t>(pid), SIGKILL);
    }
    (void)dl_unlink(path);
    return 0;
}

int kill_job(const char *job)
{
    char path[PATH_MAX];
    if (dl_pid_path(job, path, sizeof path) != 0 || kill_pid_file(path) != 0) {
        dl_print("Open pid file failed\n");
        return -1;
    }
    return 0;
}

int drop_start_time(const char *job)
{
    std::vector<std::string> lines;
    if (read_text_lines(job, &lines) != 0) {
        dl_print("Open %s Failed\n", job);
        return -1;
    }
    std::string rest;
    for (size_t i = 1; i < lines.size(); ++i) {
        rest += lines[i];
        rest += '\n';
    }
    if (replace_file(job, rest) != 0) {
        dl_print("Rewrite %s failed\n", job);
        return -1;
    }
    return 0;
}
