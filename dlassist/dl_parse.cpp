/*
 * Parses and formats the download assistant's texts without touching files or the database. The
 * new job text is percent-decoded first, then split at "|" by parse_new_job, which checks each
 * field with valid_job_name, parse_start_time, format_start_status and valid_destination. The
 * actions text goes to parse_actions, list and retry lines to is_job_path, line_names_job and
 * parse_retry_line, and format_status_line builds published lines through put_text. The helpers in
 * the anonymous namespace work on pointer and length pairs, so fields are checked in place inside
 * the source text. No state is shared between calls.
 */
#include "dl_parse.h"
#include "hex.h"

#include "fixed_str.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Indexed by month minus one in format_start_status, which checks first that the month is 1 to 12.
constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Limit for the file name part of a job path in is_job_path, one directory entry.
constexpr size_t kMaxFileName = 255;
// Caps of the status line's fields; each buffer in format_status_line is one byte larger for the
// NUL.
constexpr size_t kStatusNameMax = 31;
constexpr size_t kStatusTextMax = 127;
constexpr size_t kStatusSourceMax = 63;
constexpr size_t kStatusDestMax = 31;

// A field as a pointer into the source text and a length, not NUL-terminated, so fields of one
// text are compared without copying.
struct Span {
    const char *p;
    size_t n;
};

bool is_control(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // The unsigned cast matters: a signed char above 0x7f would be negative and count as a control
    // byte.
    return u < 0x20 || u == 0x7f;
}

bool has_control(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (is_control(p[i]))
            return true;
    return false;
}

bool all_digits(const char *p, size_t n)
{
    // An empty field is no number, so an empty start time makes parse_start_time fail.
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

bool span_is(Span s, const char *text)
{
    // Lengths are compared first, so ".dlasx" does not equal ".dlas".
    return s.n == std::strlen(text) && std::memcmp(s.p, text, s.n) == 0;
}

// A directory entry name: not empty, not too long, no "/", no "..", no NUL
// and no control character.
bool valid_file_name(const char *p, size_t n, size_t max)
{
    if (n == 0 || n > max || has_control(p, n))
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '/')
            return false;
        // Any two dots in a row reject the name, so "a..b" fails as well as "..".
        if (p[i] == '.' && i + 1 < n && p[i + 1] == '.')
            return false;
    }
    return true;
}

// The scheduled flag reads as a number ("0" or "1"; no digits reads 0).
bool flag_set(Span s)
{
    // Reads digits up to the first other byte: "01x" is set, "x1" reads as 0.
    for (size_t i = 0; i < s.n && s.p[i] >= '0' && s.p[i] <= '9'; ++i)
        if (s.p[i] != '0')
            return true;
    return false;
}

// Copies a field into a fixed-size member; -1 when it does not fit.
int copy_span(char *dst, size_t size, Span s)
{
    // The NUL needs room: a 15-byte field fits the 16-byte start time buffer, a 16-byte one does
    // not.
    if (s.n >= size)
        return -1;
    std::memcpy(dst, s.p, s.n);
    dst[s.n] = '\0';
    return 0;
}

// Appends text to out (used bytes in *at), cut to fit; quotes are written as
// two backslashes and the quote when escape is set.
void put_text(char *out, size_t size, size_t *at, const char *text, bool escape)
{
    for (const char *p = text; *p != '\0'; ++p) {
        const bool quote = escape && (*p == '\'' || *p == '"');
        const size_t need = quote ? 3 : 1;
        // Keeps one byte for the NUL and never writes a quote half: with size 8 and 5 bytes used,
        // a quote needing 3 stops the copy.
        if (*at + need >= size)
            break;
        if (quote) {
            out[(*at)++] = '\\';
            out[(*at)++] = '\\';
        }
        out[(*at)++] = *p;
    }
    out[*at] = '\0';
}

} // namespace

size_t percent_decode(const char *in, size_t in_len, char *out, size_t out_size)
{
    // With no room even for the NUL nothing is written.
    if (out_size == 0)
        return 0;
    size_t o = 0;
    for (size_t i = 0; i < in_len && o + 1 < out_size; ++i) {
        int hi = -1;
        int lo = -1;
        // Needs two more bytes after "%": a "%4" at the end of the text is copied as it is.
        if (in[i] == '%' && i + 2 < in_len) {
            hi = hex_digit(in[i + 1]);
            lo = hex_digit(in[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, and i skips the two digits.
            out[o++] = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out[o++] = in[i];
        }
    }
    out[o] = '\0';
    return o;
}

bool valid_job_name(const char *name, size_t len)
{
    return valid_file_name(name, len, kDlNameMax);
}

bool valid_destination(const char *dest, size_t len)
{
    if (has_control(dest, len))
        return false;
    size_t at = 0;
    // The prefix must be followed by at least one byte; the loop below then needs a non-empty
    // component.
    if (len > 5 && std::memcmp(dest, "/mnt/", 5) == 0)
        at = 5;
    else if (len > 9 && std::memcmp(dest, "/var/usb/", 9) == 0)
        at = 9;
    else
        return false;
    bool below = false;
    // Walks the components between slashes; empty ones from "//" or a trailing "/" pass but do not
    // count, so "/mnt//" is rejected and "/mnt/a/" accepted.
    while (at < len) {
        size_t end = at;
        while (end < len && dest[end] != '/')
            ++end;
        const Span part{dest + at, end - at};
        if (span_is(part, ".") || span_is(part, "..") || span_is(part, ".dlas"))
            return false;
        if (part.n > 0)
            below = true;
        at = end + 1;
    }
    return below;
}

int parse_new_job(const char *text, size_t len, DlNewJob *job, const char **why)
{
    Span fields[6];
    size_t count = 0;
    size_t start = 0;
    // The text end closes the last field; only six fields are kept, enough for flag, start time,
    // name, source and destination.
    for (size_t i = 0; i <= len && count < 6; ++i) {
        if (i == len || text[i] == '|') {
            fields[count++] = Span{text + start, i - start};
            start = i + 1;
        }
    }
    *job = DlNewJob{};
    job->scheduled = count > 0 && flag_set(fields[0]);
    // "1|1304241310|n|s|d" is scheduled with the name at index 2 and needs five fields; "0|n|s|d"
    // needs four.
    const size_t first = job->scheduled ? 2 : 1;
    if (count < first + 3) {
        *why = "Download information is incomplete";
        return -1;
    }
    const Span name = fields[first];
    const Span source = fields[first + 1];
    const Span dest = fields[first + 2];
    if (job->scheduled) {
        const Span t = fields[1];
        long long value = 0;
        char buf[kDlStartTimeSize];
        char status[64];
        // The start time is formatted only to reject a month outside 1 to 12; the status text
        // itself is dropped.
        if (copy_span(buf, sizeof buf, t) != 0 || parse_start_time(buf, &value) != 0 ||
            format_start_status(value, status, sizeof status) != 0) {
            *why = "Invalid start time";
            return -1;
        }
        copy_field(job->start_time, sizeof job->start_time, buf);
    }
    if (!valid_job_name(name.p, name.n) || copy_span(job->name, sizeof job->name, name) != 0) {
        *why = "Invalid job name";
        return -1;
    }
    // The source only has to be non-empty and free of control characters, which would break the
    // line-based job file.
    if (source.n == 0 || has_control(source.p, source.n) ||
        copy_span(job->source, sizeof job->source, source) != 0) {
        *why = "Invalid download source";
        return -1;
    }
    if (!valid_destination(dest.p, dest.n) || copy_span(job->dest, sizeof job->dest, dest) != 0) {
        *why = "Destination is outside the storage";
        return -1;
    }
    return 0;
}

int parse_actions(const char *text, size_t len, DlActions *actions, const char **why)
{
    actions->count = 0;
    // The letters sit at characters 1 and 3; the separators at 2 and 4 are not checked.
    actions->list = len > 0 ? text[0] : '\0';
    actions->action = len > 2 ? text[2] : '\0';
    // strchr also finds the terminating NUL, so the '\0' of a short text is rejected separately.
    if (std::strchr("RWS", actions->list) == nullptr || actions->list == '\0') {
        *why = "Unknown download list";
        return -1;
    }
    if (std::strchr("DPRS", actions->action) == nullptr || actions->action == '\0') {
        *why = "Unknown download action";
        return -1;
    }
    size_t start = 4;
    // "R|D|3|x|12" gives positions 3 and 12; tokens past kDlMaxPositions are dropped.
    for (size_t i = 4; i <= len && actions->count < kDlMaxPositions; ++i) {
        if (i < len && text[i] != '|')
            continue;
        const size_t n = i - start;
        // Nine digits at most: a position always fits an int.
        if (n > 0 && n <= 9 && all_digits(text + start, n)) {
            int value = 0;
            for (size_t k = start; k < i; ++k)
                value = value * 10 + (text[k] - '0');
            actions->positions[actions->count++] = value;
        }
        start = i + 1;
    }
    return 0;
}

int parse_start_time(const char *text, long long *value)
{
    const size_t n = std::strlen(text);
    // Ten digits at most, so the value stays below 10^10; leading zeros are allowed.
    if (n > 10 || !all_digits(text, n))
        return -1;
    long long v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v * 10 + (text[i] - '0');
    *value = v;
    return 0;
}

long long dl_time_stamp(const struct tm *t)
{
    // tm_year counts from 1900: 24 Apr 2013 13:10 gives 13 * 10^8 + 4 * 10^6 + 24 * 10^4 + 13 *
    // 100 + 10 = 1304241310.
    return (static_cast<long long>(t->tm_year) - 100) * 100000000LL + (t->tm_mon + 1) * 1000000LL +
           t->tm_mday * 10000LL + t->tm_hour * 100LL + t->tm_min;
}

bool start_time_due(long long start, long long now)
{
    // 0 stands for no start time and is never due.
    return start != 0 && start <= now;
}

int format_start_status(long long start, char *out, size_t size)
{
    // 1304241310 splits into year 2013, month 4, day 24, hour 13 and minute 10; only the month is
    // checked, the rest is printed as it is.
    const long year = static_cast<long>(start / 100000000LL) + 2000;
    const long month = static_cast<long>(start / 1000000LL % 100);
    const long day = static_cast<long>(start / 10000LL % 100);
    const long hour = static_cast<long>(start / 100LL % 100);
    const long minute = static_cast<long>(start % 100);
    if (start < 0 || month < 1 || month > 12) {
        copy_field(out, size, "");
        return -1;
    }
    const int n = std::snprintf(out, size, "Start Time: %s %ld %ld:%ld %ld", kMonths[month - 1], day, hour,
                                minute, year);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        copy_field(out, size, "");
        return -1;
    }
    return 0;
}

int cut_dirs_count(const char *source)
{
    const char *last = std::strrchr(source, '/');
    const size_t len = std::strlen(source);
    // Seven bytes or fewer leave nothing to count after the first seven characters.
    if (last == nullptr || len <= 7)
        return 0;
    int slashes = 0;
    for (const char *p = source + 7; p < last; ++p)
        if (*p == '/')
            ++slashes;
    // A file at the server's top has no directory to cut; wget refuses a
    // negative count.
    return slashes > 0 ? slashes - 1 : 0;
}

bool line_names_job(const char *line, const char *job)
{
    const size_t n = std::strlen(job);
    // ".../x.h" matches ".../x.h 3" but not ".../x.hh".
    return n > 0 && std::strncmp(line, job, n) == 0 && (line[n] == '\0' || line[n] == ' ');
}

bool is_job_path(const char *line, const char *base)
{
    const size_t b = std::strlen(base);
    if (std::strncmp(line, base, b) != 0 || line[b] != '/')
        return false;
    const char *rest = line + b + 1;
    // The name must be one directory entry, so a deeper path fails on its "/".
    for (const char *dir : {"http_dl/", "ftp_dl/", "bt_dl/"}) {
        const size_t d = std::strlen(dir);
        if (std::strncmp(rest, dir, d) == 0)
            return valid_file_name(rest + d, std::strlen(rest + d), kMaxFileName);
    }
    return false;
}

const char *job_file_name(const char *job)
{
    const char *slash = std::strrchr(job, '/');
    return slash != nullptr ? slash + 1 : job;
}

int parse_retry_line(const char *line, const char *job, int *count)
{
    const size_t n = std::strlen(job);
    // A bare job path passes line_names_job but has no count, so the blank is required here.
    if (!line_names_job(line, job) || line[n] != ' ')
        return -1;
    const char *p = line + n + 1;
    const size_t digits = std::strspn(p, "0123456789");
    if (digits == 0 || (p[digits] != '\0' && p[digits] != ' '))
        return -1;
    long long v = 0;
    // Stops adding digits once past 1000000, so a long digit run cannot overflow before the clamp.
    for (size_t i = 0; i < digits && v <= 1000000; ++i)
        v = v * 10 + (p[i] - '0');
    *count = v > 1000000 ? 1000000 : static_cast<int>(v);
    return 0;
}

void format_status_line(const char *job, const char *status, const char *source, const char *dest,
                        char *out, size_t size)
{
    if (size == 0)
        return;
    const size_t job_len = std::strlen(job);
    // The type comes from the job path's last byte: 'h' is HTTP, 'f' FTP, anything else BT, the
    // empty path included.
    const char last = job_len > 0 ? job[job_len - 1] : '\0';
    const bool bt = last != 'h' && last != 'f';
    const char *type = last == 'h' ? "HTTP" : last == 'f' ? "FTP" : "BT";

    // Name: the job file name without its four-character extension.
    const char *file = job_file_name(job);
    const size_t file_len = std::strlen(file);
    char name[kStatusNameMax + 1];
    copy_field(name, sizeof name, "");
    // Drops the last four bytes and caps the rest at kStatusNameMax; a file name of four bytes or
    // fewer gives an empty name.
    if (file_len > 4) {
        const size_t n = file_len - 4 < kStatusNameMax ? file_len - 4 : kStatusNameMax;
        std::memcpy(name, file, n);
        name[n] = '\0';
    }

    // Status: its first line.
    char state[kStatusTextMax + 1];
    copy_field(state, sizeof state, status != nullptr ? status : "Unknown Status");
    // Cuts at the first CR or LF, so a multi-line status keeps the published line one line.
    state[std::strcspn(state, "\r\n")] = '\0';

    // Source: for a BitTorrent job only its last part.
    char src[kStatusSourceMax + 1];
    char dst[kStatusDestMax + 1];
    if (source == nullptr || dest == nullptr) {
        copy_field(src, sizeof src, "Unknown");
        copy_field(dst, sizeof dst, "Unknown");
    } else {
        const char *slash = bt ? std::strrchr(source, '/') : nullptr;
        copy_field(src, sizeof src, slash != nullptr ? slash + 1 : source);
        // Destination: what follows its first "/mnt".
        const char *mnt = std::strstr(dest, "/mnt");
        // "/mnt/C/Downloads" gives "/C/Downloads"; a destination without "/mnt" is used whole.
        copy_field(dst, sizeof dst, mnt != nullptr ? mnt + 4 : dest);
    }

    size_t at = 0;
    out[0] = '\0';
    put_text(out, size, &at, type, false);
    put_text(out, size, &at, "|", false);
    put_text(out, size, &at, name, false);
    put_text(out, size, &at, "|", false);
    put_text(out, size, &at, state, false);
    put_text(out, size, &at, "|", false);
    // Only source and destination have their quotes escaped; type, name and status are written as
    // they are.
    put_text(out, size, &at, src, true);
    put_text(out, size, &at, "|", false);
    put_text(out, size, &at, dst, true);
}
