// The download assistant's files below /var/usb/C/.dlas: paths, the list
// files with their operations (remove, move), job status files, process id
// files (kill), and whole-file rewrites that a crash cannot leave half done.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// List kinds of move_job.
enum DlList : int {
    kDlNoList = 0,     // as a target: remove from every list of running or waiting jobs
    kDlRunning = 1,    // .dling
    kDlQueue = 2,      // .queue
    kDlPaused = 3,     // .dqueue
    kDlFinish = 4,     // .finish
    kDlSched = 5,      // .sched
    kDlDelete = 7,     // .del
    kDlFail = 8,       // .fail
    kDlRunningAlt = 9, // .dling too
};

// Progress and failure messages: standard output and the system log.
void dl_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Paths here are the router's own ("/var/usb/C/.dlas/.queue"): lists and
// files hold them so, and ROUTER_ROOT is put in front only when a file is
// opened. Every directory below the storage mount "/var/usb/C" lies on the
// removable storage and is opened without following symbolic links; files
// there are opened with O_NOFOLLOW and must be regular files.

// A path in the base directory: "/var/usb/C/.dlas/" followed by rel.
[[nodiscard]] int dl_path(char *out, size_t size, const char *rel);
// The file of a list kind; -1 for a kind without a file.
[[nodiscard]] int dl_list_path(int kind, char *out, size_t size);
// The status file log/JOBFILE and the process id file /var/run/.dl/JOBFILE.pid.
[[nodiscard]] int dl_status_path(const char *job, char *out, size_t size);
[[nodiscard]] int dl_pid_path(const char *job, char *out, size_t size);

// Renames and deletes files, following no symbolic link on the way; a
// deletion is synced.
// Return 0, or -1 with errno set.
[[nodiscard]] int dl_rename(const char *from, const char *to);
[[nodiscard]] int dl_unlink(const char *path);

// Creates "/var/usb/C/Downloads" with its parents, and the base directory
// with its sub-directories (mode 0700) where missing. Returns 0 or -1.
[[nodiscard]] int dl_make_dirs();

// The lines of a text file without their newlines, each cut to max_len
// bytes. Returns 0, or -1 when the file cannot be read.
[[nodiscard]] int read_text_lines(const char *path, std::vector<std::string> *lines, size_t max_len = 0);

// The job paths of a list: its non-empty lines up to the first line that is
// not a job path below the base. Returns 0, or -1 when the list is missing.
[[nodiscard]] int read_job_list(const char *path, std::vector<std::string> *jobs);

// Number of non-empty lines of a file (0 when it is missing).
[[nodiscard]] size_t count_lines(const char *path);

// Replaces a file's content whole: written to the scratch file
// /var/usb/C/Downloads/tmp_file, synced, and renamed over the file, so that
// a crash leaves either the old or the new content. Returns 0 or -1.
[[nodiscard]] int replace_file(const char *path, const std::string &content);

// Appends text to a file with one write, creating it. Returns 0 or -1.
[[nodiscard]] int append_text(const char *path, const std::string &text);

// Remove: rewrites a list without the lines naming the job. A missing list
// holds nothing to remove. Returns 0, or -1 when the rewrite failed.
[[nodiscard]] int remove_job_line(const char *list, const char *job);

// Move: removes the job from the list from, then appends it to the list to;
// a target kDlNoList removes it from .fail, .del, .finish, .dqueue, .queue
// and .dling instead. A move between two lists is recorded in .move first
// and the record deleted once done (finish_move completes an interrupted
// one). Returns 0, or -1 when a list could not be rewritten or the target
// not opened ("Open %s Failed").
int move_job(const char *job, int from, int to);

// Removes the job from the lists of kDlNoList but the list keep.
[[nodiscard]] int remove_from_lists(const char *job, int keep);

// Completes the move that .move records (a run that ended between taking
// the job out of one list and putting it into the other), then deletes the
// record. Returns 0 (also when there is none), or -1.
int finish_move();

// Set status: replaces the job's status file with text; "DEL" deletes it.
int set_job_status(const char *job, const char *text);
// Appends a note to the job's status file.
int append_job_status(const char *job, const char *text);

// Kill: SIGKILL to the process named in the job's process id file, which is
// then deleted. Returns 0, or -1 when there is no such file.
int kill_job(const char *job);

// Reads a process id file, sends SIGKILL to a valid process id in it (above
// 1: 0, -1 and negatives would signal groups or every process) and deletes
// the file. Returns 0, or -1 when the file cannot be read.
int kill_pid_file(const char *path);

// Removes the first line (a scheduled job's start time) of a job file.
[[nodiscard]] int drop_start_time(const char *job);
