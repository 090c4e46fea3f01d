// Pure parsers and formatters of the download assistant: the new job text and
// the actions text the web interface leaves in the database, job names and
// destinations, start times, the wget --cut-dirs count, list and retry lines,
// and the lines of the published status lists. No file or database access.
#pragma once

#include <cstddef>
#include <ctime>

// The database texts (new job, actions) are read into this many bytes.
constexpr size_t kDlTextSize = 1024;
// A field of a job: any field of a 1024-byte text fits.
constexpr size_t kDlFieldSize = 1024;
// Longest job name: the job file name (name and a four-character extension)
// must fit a directory entry of 255 bytes.
constexpr size_t kDlNameMax = 251;
// A start time YYMMDDhhmm.
constexpr size_t kDlStartTimeSize = 16;
// Positions one actions text can name (a 1024-byte text holds fewer).
constexpr int kDlMaxPositions = 512;
// One line of a published status list, escaped quotes included.
constexpr size_t kDlStatusLineSize = 512;

// Percent-decoding of the new job text: every "%" followed by two hexadecimal
// digits becomes the byte with that code; everything else, malformed escapes
// included, is copied as it is. Writes at most out_size - 1 bytes and a NUL;
// returns the decoded length (the text may hold NULs decoded from "%00").
size_t percent_decode(const char *in, size_t in_len, char *out, size_t out_size);

// The new job, after percent-decoding and checking.
struct DlNewJob {
    bool scheduled;
    char start_time[kDlStartTimeSize]; // YYMMDDhhmm when scheduled, "" otherwise
    char name[kDlFieldSize];
    char source[kDlFieldSize];
    char dest[kDlFieldSize];
};

// Parser of the decoded new job text: "FLAG|[START|]NAME|SOURCE|DEST|..."
// (the start time only when FLAG is not 0; trailing fields are not used).
// Returns 0, or -1 with *why naming the fault: missing fields, a start time
// that is not YYMMDDhhmm, a name that would leave its directory, a source or
// destination that would break the line-based job file, or a destination
// outside the storage tree.
[[nodiscard]] int parse_new_job(const char *text, size_t len, DlNewJob *job, const char **why);

// A job name that stays in its directory: not empty, at most kDlNameMax bytes,
// without "/", "..", NUL or control characters (the lists are line-based).
[[nodiscard]] bool valid_job_name(const char *name, size_t len);

// A download destination inside the USB storage tree: an absolute path below
// "/mnt/" or "/var/usb/" with no ".", ".." or ".dlas" component (the
// assistant's own control files) and no control characters.
[[nodiscard]] bool valid_destination(const char *dest, size_t len);

// The user's actions.
struct DlActions {
    char list;   // 'R' running, 'W' waiting, 'S' scheduled
    char action; // 'D' delete, 'P' pause, 'R' resume, 'S' start now
    int positions[kDlMaxPositions];
    int count;
};

// Parser of the actions text "L|A|p0|p1|...": the list letter at character 1,
// the action letter at character 3 and "|"-separated decimal positions from
// character 5 on. Tokens that are not decimal numbers are ignored. Returns 0,
// or -1 with *why set when the list or the action letter is unknown.
[[nodiscard]] int parse_actions(const char *text, size_t len, DlActions *actions, const char **why);

// Parser of a start time "YYMMDDhhmm": 1 to 10 decimal digits. Returns 0 with
// the value, or -1.
[[nodiscard]] int parse_start_time(const char *text, long long *value);

// The YYMMDDhhmm number of a broken-down local time.
[[nodiscard]] long long dl_time_stamp(const struct tm *t);

// A scheduled start time is due when it is not 0 and not later than now.
[[nodiscard]] bool start_time_due(long long start, long long now);

// The status of a scheduled job: "Start Time: Apr 24 13:10 2013" for
// 1304241310. Returns 0, or -1 when the month is not 1 to 12.
[[nodiscard]] int format_start_status(long long start, char *out, size_t size);

// The --cut-dirs count for a source URL: the "/" characters from the eighth
// character up to the last "/", less one (the host's own slash), never below 0.
[[nodiscard]] int cut_dirs_count(const char *source);

// Whether a list line is the job path itself or the job path followed by a
// blank (the .retry form), as opposed to a longer job path that merely starts
// with the same text.
[[nodiscard]] bool line_names_job(const char *line, const char *job);

// A job path: BASE/http_dl/NAME, BASE/ftp_dl/NAME or BASE/bt_dl/NAME with a
// valid name. Lines of a list that are not job paths end its processing.
[[nodiscard]] bool is_job_path(const char *line, const char *base);

// The job file name of a job path (the text after its last "/").
[[nodiscard]] const char *job_file_name(const char *job);

// Parser of a .retry line "JOB COUNT" for the given job: returns 0 with the
// count (at most 1000000), or -1 when the line belongs to another job or
// carries no number.
[[nodiscard]] int parse_retry_line(const char *line, const char *job, int *count);

// One line of a published status list, without newline:
// "TYPE|NAME|STATUS|SOURCE|DEST" (see the .cpp for the field rules).
// status, source and dest may be null: "Unknown Status" and "Unknown".
void format_status_line(const char *job, const char *status, const char *source, const char *dest,
                        char *out, size_t size);
