#include "dlassist.h"

#include "cfgdb.h"
#include "dl_files.h"
#include "dl_parse.h"
#include "fixed_str.h"
#include "router_root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Configuration database handle: single-threaded program, main thread only.
int cfgdb_fd = -1;

extern char **environ;

namespace {

constexpr unsigned int kKeyDlType = 0x801f0250;  // CDBID_S_STORAGE_DL_TYPE
constexpr unsigned int kKeyDlInfo = 0x801f0251;  // CDBID_S_STORAGE_DL_INFO
constexpr unsigned int kKeyDlAction = 0x801f0254;
constexpr unsigned int kKeyRunningCount = 0x1f0231;
constexpr unsigned int kKeyWaitingCount = 0x1f0232;
constexpr unsigned int kKeySchedCount = 0x1f0233;
constexpr unsigned int kKeyLogCount = 0x1f0234;
constexpr unsigned int kKeyLogLine = 0x1f0270;

constexpr const char *kWget = "/usr/sbin/wget";
constexpr const char *kPidDir = "/var/run/.dl";
constexpr size_t kMaxRunning = 20;
constexpr int kMaxRetries = 10;
constexpr size_t kLogLineMax = 1023;
// Status of a job whose destination lies outside the storage.
constexpr const char *kRefusedStatus = "Destination is outside the storage..Paused...";

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

// Runs the downloader with its argument list and does not wait for it: an
// intermediate child spawns it and exits at once, so the downloader is
// adopted by init and never stays a zombie of this process. Standard input
// is /dev/null and no other descriptor (the database's included) is passed
// on. Returns 0, or -1 when it could not be started.
int spawn_detached(const char *program, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        posix_spawn_file_actions_t actions;
        int rc = posix_spawn_file_actions_init(&actions);
        if (rc == 0)
            rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0)
            rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = 0;
        if (rc == 0)
            rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The first line of a job's status file, or false when there is none.
bool read_status(const char *job, std::string *status)
{
    char path[PATH_MAX];
    std::vector<std::string> lines;
    if (dl_status_path(job, path, sizeof path) != 0 || read_text_lines(path, &lines, 1023) != 0)
        return false;
    *status = lines.empty() ? std::string() : lines[0];
    return true;
}

int write_count(unsigned int key, size_t count)
{
    const int value = static_cast<int>(count);
    return write_cfgdb(cfgdb_fd, key, &value, sizeof value, CDB_W_ZERO) < 0 ? -1 : 0;
}

// A job of a list shown to the user, with its list kind.
struct ShownJob {
    std::string path;
    int kind;
};

// The list the user saw, in order: "R" .dling, "W" .queue then .dqueue,
// "S" .sched.
std::vector<ShownJob> shown_jobs(char list)
{
    struct Part {
        char list;
        int kind;
    };
    constexpr Part kParts[] = {{'R', kDlRunning}, {'W', kDlQueue}, {'W', kDlPaused}, {'S', kDlSched}};
    std::vector<ShownJob> shown;
    for (const Part &part : kParts) {
        char path[PATH_MAX];
        std::vector<std::string> jobs;
        if (part.list != list || dl_list_path(part.kind, path, sizeof path) != 0 || read_job_list(path, &jobs) != 0)
            continue;
        for (auto &job : jobs)
            shown.push_back(ShownJob{std::move(job), part.kind});
    }
    return shown;
}

// Retries the failed job at the head of .fail: it leaves every other list,
// then moves from .fail to .queue or .dqueue. Returns 0, or -1 when it could
// not leave .fail.
int retry_job(const char *job)
{
    char retry[PATH_MAX];
    if (dl_path(retry, sizeof retry, ".retry") != 0)
        return -1;
    int count = 0;
    std::vector<std::string> lines;
    if (read_text_lines(retry, &lines) == 0)
        for (const auto &line : lines)
            if (parse_retry_line(line.c_str(), job, &count) == 0)
                break;
    // The job goes on even when its old count stays.
    const bool counted = remove_job_line(retry, job) == 0;
    const int attempt = count + 1;
    const size_t len = std::strlen(job);
    const bool give_up = attempt > kMaxRetries || (len > 0 && job[len - 1] == 't');
    // One move out of .fail: the job is in one list whenever the power goes.
    if (remove_from_lists(job, kDlFail) != 0 || move_job(job, kDlFail, give_up ? kDlPaused : kDlQueue) != 0)
        return -1;
    char note[96];
    if (give_up) {
        std::snprintf(note, sizeof note, "..Retry %d times Failed..Paused...",
                      attempt > kMaxRetries ? kMaxRetries : attempt - 1);
    } else {
        if (counted && append_text(retry, std::string(job) + " " + std::to_string(attempt) + "\n") != 0)
            dl_print("Open %s Failed\n", retry);
        std::snprintf(note, sizeof note, "..Waiting for Retrying %d times...", attempt);
    }
    (void)append_job_status(job, note);
    return 0;
}

// One published status list: its jobs in dl_info/NAME, renamed to NAME_b, and
// their number under key. False when none of its lists exists.
bool publish_list(std::initializer_list<int> kinds, const char *name, unsigned int key, bool scheduled)
{
    std::string content;
    size_t count = 0;
    bool found = false;
    for (int kind : kinds) {
        char list[PATH_MAX];
        std::vector<std::string> jobs;
        if (dl_list_path(kind, list, sizeof list) != 0 || read_job_list(list, &jobs) != 0)
            continue;
        found = true;
        for (const auto &job : jobs) {
            std::string status;
            const bool has_status = read_status(job.c_str(), &status);
            std::vector<std::string> lines;
            const bool has_file = read_text_lines(job.c_str(), &lines, kDlFieldSize - 1) == 0;
            // A scheduled job's file starts with its start time.
            const size_t first = scheduled ? 1 : 0;
            while (lines.size() < first + 2)
                lines.emplace_back();
            char line[kDlStatusLineSize];
            format_status_line(job.c_str(), has_status ? status.c_str() : nullptr,
                               has_file ? lines[first].c_str() : nullptr,
                               has_file ? lines[first + 1].c_str() : nullptr, line, sizeof line);
            content += line;
            content += '\n';
            ++count;
        }
    }
    if (!found) {
        (void)write_count(key, 0);
        return false;
    }
    // Written whole under NAME, then published as NAME_b in one rename.
    const std::string rel = std::string("dl_info/") + name;
    char path[PATH_MAX];
    char published[PATH_MAX];
    if (dl_path(path, sizeof path, rel.c_str()) != 0 ||
        dl_path(published, sizeof published, (rel + "_b").c_str()) != 0 || replace_file(path, content) != 0 ||
        dl_rename(path, published) != 0)
        dl_print("Open %s Failed\n", path);
    (void)write_count(key, count);
    return true;
}

} // namespace

int start_download(const char *job, bool from_queue)
{
    std::vector<std::string> lines;
    if (read_text_lines(job, &lines, kDlFieldSize - 1) != 0)
        dl_print("Queue File is not exist!!\n");
    lines.resize(lines.size() < 2 ? 2 : lines.size());
    const std::string &source = lines[0];
    const std::string &dest = lines[1];

    if (!from_queue)
        sleep(1);

    const int list = from_queue ? kDlQueue : kDlRunning;
    if (starts_with(source, "http://") || starts_with(source, "ftp://")) {
        char wget[PATH_MAX];
        char target[PATH_MAX];
        if (!valid_destination(dest.c_str(), dest.size()) ||
            router_path(target, sizeof target, dest.c_str()) != 0) {
            // Never started, so never finished or failed: such a job would
            // hold a running slot for good. It is paused for the user.
            dl_print("Destination is outside the storage: %s\n", dest.c_str());
            const int rc = move_job(job, list, kDlPaused);
            (void)set_job_status(job, kRefusedStatus);
            return rc;
        }
        // The job path is the router's own, as the lists hold it; the
        // destination is where wget writes, so it carries the root.
        if (router_path(wget, sizeof wget, kWget) != 0 ||
            spawn_detached(wget, {"-c", "-f", job, "-r", "--glob=off", "-nH",
                                  "--cut-dirs=" + std::to_string(cut_dirs_count(source.c_str())), "--tries=10",
                                  "--waitretry=5", "--timeout=15", "--wait=5", source, "-P", target}) != 0)
            dl_print("Start %s failed\n", kWget);
    }

    if (from_queue)
        return move_job(job, kDlQueue, kDlRunning);
    return 0;
}

int delete_job(const char *job, int kind, bool kill)
{
    if (kill && (kind == kDlRunning || kind == kDlRunningAlt))
        (void)kill_job(job);
    char path[PATH_MAX];
    int rc = move_job(job, kind, kDlNoList);
    // Every list: a scheduled job and its retry count go too.
    if (dl_list_path(kDlSched, path, sizeof path) != 0 || remove_job_line(path, job) != 0)
        rc = -1;
    if (dl_path(path, sizeof path, ".retry") != 0 || remove_job_line(path, job) != 0)
        rc = -1;
    if (dl_unlink(job) != 0 && errno != ENOENT)
        dl_print("Delete %s failed\n", job);
    (void)set_job_status(job, "DEL");
    return rc;
}

int add_download_job()
{
    // A longer value is cut to the 1023 characters of the 1024-byte field.
    char raw[kDlTextSize] = {};
    if (read_cfgdb(cfgdb_fd, kKeyDlInfo, raw, sizeof raw, CDB_R_ZERO) < 0) {
        dl_print("Can't read Download information\n");
        return -1;
    }
    raw[sizeof raw - 1] = '\0';
    char text[kDlTextSize];
    const size_t len = percent_decode(raw, std::strlen(raw), text, sizeof text);
    auto job = std::make_unique<DlNewJob>();
    const char *why = nullptr;
    if (parse_new_job(text, len, job.get(), &why) != 0) {
        dl_print("Download job refused: %s\n", why);
        return -1;
    }
    int type = 0;
    if (read_cfgdb(cfgdb_fd, kKeyDlType, &type, sizeof type, CDB_R_ZERO) < 0) {
        dl_print("Read CDBID CDBID_S_STORAGE_DL_TYPE failed\n");
        return -1;
    }
    const char *dir = type == 0 ? "http_dl/" : type == 1 ? "ftp_dl/" : nullptr;
    if (dir == nullptr) {
        dl_print("Unknown download type %d\n", type);
        return -1;
    }
    const std::string rel = std::string(dir) + job->name + (type == 0 ? ".dlh" : ".dlf");
    char path[PATH_MAX];
    if (dl_path(path, sizeof path, rel.c_str()) != 0) {
        dl_print("Open %s Failed\n", rel.c_str());
        return -1;
    }
    std::string content;
    if (job->scheduled)
        content = std::string(job->start_time) + "\n";
    content += std::string(job->source) + "\n" + job->dest + "\n";
    if (replace_file(path, content) != 0) {
        dl_print("Open %s Failed\n", path);
        return -1;
    }
    if (move_job(path, kDlNoList, job->scheduled ? kDlSched : kDlQueue) != 0)
        return -1;
    char status[64];
    long long start = 0;
    if (!job->scheduled)
        copy_field(status, sizeof status, "Waiting...");
    else if (parse_start_time(job->start_time, &start) != 0 || format_start_status(start, status, sizeof status) != 0)
        return -1; // checked by parse_new_job
    return set_job_status(path, status);
}

int download_action()
{
    dl_print("download_action\n");
    char text[kDlTextSize] = {};
    if (read_cfgdb(cfgdb_fd, kKeyDlAction, text, sizeof text, CDB_R_ZERO) < 0) {
        dl_print("Can't read Download Action parameters\n");
        return -1;
    }
    text[sizeof text - 1] = '\0';
    auto actions = std::make_unique<DlActions>();
    const char *why = nullptr;
    if (parse_actions(text, std::strlen(text), actions.get(), &why) != 0) {
        dl_print("%s: %s\n", why, text);
        return -1;
    }
    // Positions name jobs of the list as the user saw it, taken once before
    // any action moves a job; each job is acted on once.
    std::vector<ShownJob> shown = shown_jobs(actions->list);
    std::vector<bool> done(shown.size(), false);
    for (int i = 0; i < actions->count; ++i) {
        const int at = actions->positions[i];
        if (at < 0 || static_cast<size_t>(at) >= shown.size() || done[static_cast<size_t>(at)])
            continue;
        done[static_cast<size_t>(at)] = true;
        const char *job = shown[static_cast<size_t>(at)].path.c_str();
        const int kind = shown[static_cast<size_t>(at)].kind;
        switch (actions->action) {
        case 'D':
            (void)delete_job(job, kind, true);
            break;
        case 'P':
            if (kind == kDlRunning)
                (void)kill_job(job);
            // A paused job no longer has a start time.
            if (kind == kDlSched && drop_start_time(job) != 0)
                continue;
            (void)move_job(job, kind, kDlPaused);
            (void)set_job_status(job, "Paused");
            break;
        default: // 'R', 'S'
            if (kind == kDlSched && drop_start_time(job) != 0)
                continue;
            (void)move_job(job, kind, kDlQueue);
            (void)set_job_status(job, "Waiting...");
            break;
        }
    }
    return 0;
}

int check_download_as()
{
    dl_print("check_download_as\n");
    char path[PATH_MAX];
    std::vector<std::string> jobs;

    // Scheduled jobs whose time has come go to the queue.
    if (dl_list_path(kDlSched, path, sizeof path) == 0 && read_job_list(path, &jobs) == 0) {
        const time_t now_time = time(nullptr);
        struct tm now_tm {};
        localtime_r(&now_time, &now_tm);
        const long long now = dl_time_stamp(&now_tm);
        for (const auto &job : jobs) {
            std::vector<std::string> lines;
            long long start = 0;
            if (read_text_lines(job.c_str(), &lines, 32) != 0 || lines.empty() ||
                parse_start_time(lines[0].c_str(), &start) != 0 || !start_time_due(start, now))
                continue;
            if (drop_start_time(job.c_str()) == 0)
                (void)move_job(job.c_str(), kDlSched, kDlQueue);
        }
    }

    // Queued jobs start while fewer than 20 run. Each round takes the first
    // job out of .queue or stops.
    char running[PATH_MAX];
    if (dl_list_path(kDlQueue, path, sizeof path) == 0 && dl_list_path(kDlRunning, running, sizeof running) == 0) {
        while (read_job_list(path, &jobs) == 0 && !jobs.empty()) {
            if (count_lines(running) >= kMaxRunning) {
                dl_print("Download Process is full\n");
                break;
            }
            if (start_download(jobs[0].c_str(), true) != 0)
                break;
        }
    }

    // Failed jobs are retried up to ten times, then paused.
    if (dl_list_path(kDlFail, path, sizeof path) == 0) {
        while (read_job_list(path, &jobs) == 0 && !jobs.empty())
            if (retry_job(jobs[0].c_str()) != 0)
                break;
    }

    // Jobs marked for deletion.
    if (dl_list_path(kDlDelete, path, sizeof path) == 0) {
        while (read_job_list(path, &jobs) == 0 && !jobs.empty())
            if (delete_job(jobs[0].c_str(), kDlDelete, false) != 0)
                break;
    }
    return 0;
}

int publish_status_lists()
{
    if (!publish_list({kDlRunning}, "runninginfo", kKeyRunningCount, false))
        dl_print("NO DOWNLOADING FILE\n");
    if (!publish_list({kDlQueue, kDlPaused}, "waitinginfo", kKeyWaitingCount, false))
        dl_print("No queue file\n");
    if (!publish_list({kDlSched}, "schedinfo", kKeySchedCount, true))
        dl_print("NO Sched FILE\n");
    return 0;
}

int publish_download_log()
{
    char path[PATH_MAX];
    std::vector<std::string> lines;
    if (dl_path(path, sizeof path, "dl.log") != 0 || read_text_lines(path, &lines, kLogLineMax) != 0) {
        dl_print("Open %s Failed\n", path);
        return write_count(kKeyLogCount, 0);
    }
    int rc = 0;
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string &line = lines[n];
        const unsigned int key = kKeyLogLine + static_cast<unsigned int>(n);
        if (write_cfgdb(cfgdb_fd, key, line.c_str(), static_cast<int>(line.size()) + 1, CDB_W_ZSTR) < 0)
            rc = -1;
    }
    if (write_count(kKeyLogCount, lines.size()) != 0 || rc != 0) {
        dl_print("Write download log failed\n");
        return -1;
    }
    return 0;
}

int restart_downloads()
{
    char dir_path[PATH_MAX];
    std::unique_ptr<DIR, DirCloser> dir;
    if (router_path(dir_path, sizeof dir_path, kPidDir) == 0)
        dir.reset(opendir(dir_path));
    if (!dir) {
        dl_print("Open DL PID DIR failed\n");
    } else {
        while (const dirent *e = readdir(dir.get())) {
            if (e->d_name[0] == '.')
                continue;
            char path[PATH_MAX];
            const int n = std::snprintf(path, sizeof path, "%s/%s", kPidDir, e->d_name);
            if (n > 0 && static_cast<size_t>(n) < sizeof path)
                (void)kill_pid_file(path);
        }
    }
    char list[PATH_MAX];
    std::vector<std::string> jobs;
    if (dl_list_path(kDlRunning, list, sizeof list) != 0 || read_job_list(list, &jobs) != 0) {
        dl_print("Failed to restart download job after booting!!\n");
        return -1;
    }
    for (const auto &job : jobs)
        (void)start_download(job.c_str(), false);
    return 0;
}

int dlassist_main(int argc, char **argv)
{
    (void)dl_make_dirs();
    // A move a power cut interrupted is completed before anything reads the lists.
    (void)finish_move();
    cfgdb_fd = open_cfgdb(nullptr, 0);
    if (cfgdb_fd < 0)
        dl_print("Open cfgdb failed\n");
    struct Operation {
        int option;
        int (*run)();
    };
    constexpr Operation kOperations[] = {
        {'a', download_action},   {'d', add_download_job},  {'s', publish_status_lists},
        {'t', check_download_as}, {'r', restart_downloads}, {'g', publish_download_log},
    };
    int status = 0;
    int opt;
    while (status == 0 && (opt = getopt(argc, argv, "adstrg")) != -1) {
        status = 255; // an unknown option ends the program at once
        for (const Operation &op : kOperations) {
            if (op.option == opt) {
                (void)op.run();
                status = 0;
            }
        }
    }
    if (cfgdb_fd >= 0)
        (void)close_cfgdb(cfgdb_fd);
    cfgdb_fd = -1;
    return status;
}
