#include "cdbtool.h"

#include "cfgdb.h"
#include "parse.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kVersion = "141";
constexpr int kDumpBuffer = 1024;
constexpr int kDefaultReadSize = 1024;
constexpr int kMaxLine = 511;
constexpr unsigned int kToolFlag = 0x0080;
constexpr int kNoId = -61;

struct FlagName {
    const char *name;
    int value;
};

constexpr FlagName kOpenFlags[] = {{"CDB_O_EXCL", CDB_O_EXCL}, {"CDB_O_TRUNC", CDB_O_TRUNC}};
constexpr FlagName kReadFlagNames[] = {
    {"CDB_R_ZERO", CDB_R_ZERO},     {"CDB_R_0xFF", CDB_R_0xFF},     {"CDB_R_ZSTR", CDB_R_ZSTR},
    {"CDB_R_NONE", CDB_R_NONE},     {"CDB_R_TRUNC", CDB_R_TRUNC},   {"CDB_R_TRUNCZ", CDB_R_TRUNCZ},
    {"CDB_R_EXPAND", CDB_R_EXPAND}, {"CDB_R_SNUM", CDB_R_SNUM},     {"CDB_R_UNUM", CDB_R_UNUM},
};
constexpr FlagName kWriteFlagNames[] = {
    {"CDB_W_ZERO", CDB_W_ZERO}, {"CDB_W_0xFF", CDB_W_0xFF}, {"CDB_W_ZSTR", CDB_W_ZSTR},
    {"CDB_W_NONE", CDB_W_NONE}, {"CDB_W_RMID", CDB_W_RMID}, {"CDB_W_EDIT", CDB_W_EDIT},
    {"CDB_W_SNUM", CDB_W_SNUM}, {"CDB_W_UNUM", CDB_W_UNUM},
};
constexpr FlagName kReturnCodes[] = {
    {"CDB_RC_SUCCESS", CDB_RC_SUCCESS}, {"CDB_RC_NOID", CDB_RC_NOID},       {"CDB_RC_BUFFER", CDB_RC_BUFFER},
    {"CDB_RC_OPENED", CDB_RC_OPENED},   {"CDB_RC_OPENFAIL", CDB_RC_OPENFAIL}, {"CDB_RC_BADFD", CDB_RC_BADFD},
    {"CDB_RC_EINVAL", CDB_RC_EINVAL},   {"CDB_RC_OTHERS", CDB_RC_OTHERS},
};

constexpr const char *kHelp = " h [of|rf|wf|err]\n q\t\tquit the program\n op [fd#]\t\topen or switch fd\n"
                              " of [val]\tset/get open flags\n rf [val]\tset/get read flags\n"
                              " wf [val]\tset/get write flags\n rs [val]\tset/get read size\n"
                              " id [cdbid]\tset/get target cdbid\n rd [!|val]\tread(&verify) cdbid\n"
                              " wr [!]val\twrite cdbid\n rm [!]cdbid\tremove cdbid\n dp [file]\tdump all entries\n"
                              " fd file\tfeed data from file\n cl [val]\tclose(&verify)\n";

int &current_fd(CdbTool *t)
{
    return t->fds[t->cur];
}

void failed_check(CdbTool *t)
{
    ++t->errors;
}

bool has_param(const char *param)
{
    return param != nullptr && *param != '\0';
}

// "!code" prefix of rd and wr: returns the text after it and sets *code
// (-61 when no code is given); returns param unchanged when there is no "!".
const char *take_expected_code(const char *param, bool *negated, long *code)
{
    *negated = false;
    *code = kNoId;
    if (param == nullptr || *param != '!')
        return param;
    *negated = true;
    const char *p = param + 1;
    char *end = nullptr;
    long v = std::strtol(p, &end, 0);
    if (end != p) {
        *code = v;
        p = end;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

void print_flags(FILE *out, const FlagName *table, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        std::fprintf(out, " %s\t%04X\n", table[i].name, table[i].value);
}

void cmd_help(CdbTool *t, const char *param)
{
    if (!has_param(param))
        std::fputs(kHelp, t->out);
    else if (std::strcmp(param, "of") == 0)
        print_flags(t->out, kOpenFlags, std::size(kOpenFlags));
    else if (std::strcmp(param, "rf") == 0)
        print_flags(t->out, kReadFlagNames, std::size(kReadFlagNames));
    else if (std::strcmp(param, "wf") == 0)
        print_flags(t->out, kWriteFlagNames, std::size(kWriteFlagNames));
    else if (std::strcmp(param, "err") == 0)
        for (const auto &rc : kReturnCodes)
            std::fprintf(t->out, " %s\t%4d\n", rc.name, rc.value);
    else
        std::fputs(kHelp, t->out);
}

void cmd_open(CdbTool *t, const char *param)
{
    if (has_param(param)) {
        long n = std::strtol(param, nullptr, 0);
        t->cur = n >= 0 && n < kCdbSlots ? static_cast<int>(n) : 0;
    } else {
        t->cur = 0;
        for (int i = 0; i < kCdbSlots; ++i) {
            if (t->fds[i] <= 0) {
                t->cur = i;
                break;
            }
        }
    }
    if (current_fd(t) > 0) {
        std::fprintf(t->out, "switch to fd[%d]=%d\n", t->cur, current_fd(t));
        return;
    }
    current_fd(t) = open_cfgdb(t->root, t->oflags);
    std::fprintf(t->out, "open=%d\n", current_fd(t));
}

// of, rf, wf, rs: set with a value; print without one, or always with -v.
void cmd_set_int(CdbTool *t, const char *param, int *field, const char *format)
{
    if (has_param(param))
        *field = static_cast<int>(std::strtol(param, nullptr, 0));
    if (!has_param(param) || t->verbose)
        std::fprintf(t->out, format, *field);
}

void cmd_id(CdbTool *t, const char *param)
{
    if (has_param(param))
        t->key = static_cast<unsigned int>(std::strtoul(param, nullptr, 16));
    if (!has_param(param) || t->verbose)
        std::fprintf(t->out, "cdbid=0x%08X\n", t->key);
}

bool printable_line(const unsigned char *v, int n)
{
    if (n < 2 || v[n - 1] != '\0')
        return false;
    for (int i = 0; i < n - 1; ++i)
        if (!std::isprint(v[i]) && v[i] != '\r' && v[i] != '\n')
            return false;
    return true;
}

void print_value(FILE *out, const unsigned char *v, int n)
{
    for (int i = 0; i < n; ++i)
        std::fprintf(out, "%02X ", v[i]);
    if (n == 1) {
        std::fprintf(out, "(%d / %uu / 0x%02X)\n", static_cast<int8_t>(v[0]), v[0], v[0]);
    } else if (n == 2) {
        uint16_t u;
        std::memcpy(&u, v, 2);
        std::fprintf(out, "(%d / %uu / 0x%04X)\n", static_cast<int16_t>(u), u, u);
    } else if (n == 4) {
        uint32_t u;
        std::memcpy(&u, v, 4);
        std::fprintf(out, "(%ld / %luu / 0x%08lX / %d.%d.%d.%d)\n", static_cast<long>(static_cast<int32_t>(u)),
                     static_cast<unsigned long>(u), static_cast<unsigned long>(u), v[0], v[1], v[2], v[3]);
    } else {
        std::fputc('\n', out);
    }
    if (printable_line(v, n))
        std::fprintf(out, "%s\n", reinterpret_cast<const char *>(v));
}

bool value_or_error(CdbTool *t, const char *text, std::vector<unsigned char> &value)
{
    value.resize(CDB_MAX_VALUE);
    int n = parse_value(text, value.data(), CDB_MAX_VALUE);
    if (n < 0) {
        std::fprintf(stderr, "!!! bad value (%s)\n", text);
        failed_check(t);
        return false;
    }
    value.resize(static_cast<size_t>(n));
    return true;
}

void cmd_read(CdbTool *t, const char *param)
{
    bool negated;
    long code;
    const char *rest = take_expected_code(param, &negated, &code);
    std::vector<unsigned char> want;
    const bool compare = !negated && has_param(rest);
    if (compare && !value_or_error(t, rest, want))
        return;
    const int size = t->rsize > 0 ? t->rsize : kDefaultReadSize;
    std::vector<unsigned char> buf(static_cast<size_t>(size));
    int rc = read_cfgdb(current_fd(t), t->key, buf.data(), size, t->rflags | static_cast<int>(kToolFlag));
    std::fprintf(t->out, "read=%d\n", rc);
    if (rc >= 0)
        print_value(t->out, buf.data(), rc < size ? rc : size);
    bool ok = true;
    if (negated)
        ok = rc == code;
    else if (compare)
        ok = rc == static_cast<int>(want.size()) && rc <= size && std::memcmp(buf.data(), want.data(), want.size()) == 0;
    if (!ok) {
        std::fprintf(t->chk, "!!! not matched (0x%08lX)\n", static_cast<unsigned long>(t->key));
        failed_check(t);
    }
}

void cmd_write(CdbTool *t, const char *param)
{
    bool negated;
    long code;
    const char *rest = take_expected_code(param, &negated, &code);
    std::vector<unsigned char> value;
    if (!value_or_error(t, rest != nullptr ? rest : "", value))
        return;
    int rc = write_cfgdb(current_fd(t), t->key, value.data(), static_cast<int>(value.size()),
                         t->wflags | static_cast<int>(kToolFlag));
    std::fprintf(t->out, "%s=%d\n", (t->wflags & CDB_W_RMID) != 0 ? "remove" : "write", rc);
    const bool ok = negated ? rc == code : rc == static_cast<int>(value.size());
    if (!ok) {
        std::fprintf(t->chk, "!!! unexpected write (0x%08lX), rc=%d\n", static_cast<unsigned long>(t->key), rc);
        failed_check(t);
    }
}

void cmd_remove(CdbTool *t, const char *param)
{
    const bool negated = param != nullptr && *param == '!';
    const char *p = negated ? param + 1 : (param != nullptr ? param : "");
    char *end = nullptr;
    const auto key = static_cast<unsigned int>(std::strtoul(p, &end, 16));
    if (end == p) {
        // Without a key strtoul gives 0: never remove key 0 by accident.
        std::fprintf(stderr, "!!! rm needs a key (%s)\n", p);
        failed_check(t);
        return;
    }
    int rc = write_cfgdb(current_fd(t), key, nullptr, 0, CDB_W_RMID | static_cast<int>(kToolFlag));
    std::fprintf(t->out, "remove=%d\n", rc);
    if (negated ? rc == 0 : rc != 0) {
        std::fprintf(t->chk, "!!! remove error (0x%08lX)\n", static_cast<unsigned long>(key));
        failed_check(t);
    }
}

// Walks the database, one dump line per entry. Values longer than the walk's
// buffer are read again whole, so the dump never loses a byte.
int dump_entries(CdbTool *t, FILE *to)
{
    std::vector<unsigned char> buf(kDumpBuffer);
    unsigned int key = 0;
    int count = 0;
    int n;
    while ((n = dump_cfgdb(current_fd(t), &key, buf.data(), kDumpBuffer)) >= 0) {
        const unsigned char *value = buf.data();
        std::vector<unsigned char> whole;
        if (n > kDumpBuffer) {
            whole.resize(static_cast<size_t>(n));
            if (read_cfgdb(current_fd(t), key, whole.data(), n, static_cast<int>(kToolFlag)) != n) {
                std::fprintf(stderr, "!!! entry 0x%08X changed during the dump\n", key);
                failed_check(t);
                continue;
            }
            value = whole.data();
        }
        std::fputs(format_dump_line(key, value, n).c_str(), to);
        ++count;
    }
    return count;
}

// Makes a rename into path's directory durable: until the directory is on
// disk, a power cut may bring the old file back under the name.
int sync_parent_dir(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int rc = fsync(fd);
    close(fd);
    return rc;
}

void cmd_dump(CdbTool *t, const char *param)
{
    if (!has_param(param)) {
        int count = dump_entries(t, t->out);
        std::fprintf(t->out, "dump=%d\n", count);
        return;
    }
    // Written to a temporary name and renamed, so a failed dump never leaves
    // a cut file behind under the name asked for. The dump holds every
    // setting, passwords included: only the owner may read it, and the
    // temporary file is always a new one, never a link planted in its place.
    const std::string tmp = std::string(param) + ".tmp";
    (void)unlink(tmp.c_str()); // left by a dump that was killed
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (f == nullptr) {
        if (fd >= 0) {
            close(fd);
            unlink(tmp.c_str());
        }
        std::fprintf(stderr, "!!! Cannot open %s\n", param);
        std::fprintf(t->out, "dump=%d\n", -1);
        return;
    }
    std::fprintf(f, "# cdbtool 1.1.0.%s\n", kVersion);
    int count = dump_entries(t, f);
    std::fprintf(f, "#EOF %d\n", count);
    const bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), param) != 0 || sync_parent_dir(param) != 0) {
        std::remove(tmp.c_str());
        std::fprintf(stderr, "!!! Cannot open %s\n", param);
        count = -1;
    }
    std::fprintf(t->out, "dump=%d\n", count);
}

void cmd_feed(CdbTool *t, const char *param)
{
    FILE *f = has_param(param) ? std::fopen(param, "r") : nullptr;
    if (f == nullptr) {
        std::fprintf(stderr, "!!! Cannot open %s\n", has_param(param) ? param : "");
        std::fprintf(t->out, "feed=%d\n", -1);
        return;
    }
    std::vector<unsigned char> value(CDB_MAX_VALUE);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    int written = 0;
    int line_no = 0;
    while ((len = getline(&line, &cap, f)) >= 0) {
        ++line_no;
        if (line[0] == '#') {
            if (std::strncmp(line, "#EOF", 4) == 0)
                break;
            continue;
        }
        if (len == 0 || line[0] == '\n' || line[0] == '\r')
            continue;
        unsigned int key;
        int n = parse_dump_line(line, static_cast<size_t>(len), &key, value.data(), CDB_MAX_VALUE);
        if (n < 0) {
            std::fprintf(stderr, "!!! bad line %d in %s\n", line_no, param);
            failed_check(t);
            continue;
        }
        int rc = write_cfgdb(current_fd(t), key, value.data(), n, static_cast<int>(kToolFlag));
        if (rc != n) {
            std::fprintf(t->chk, "!!! unexpected write (0x%08lX), rc=%d\n", static_cast<unsigned long>(key), rc);
            failed_check(t);
            continue;
        }
        ++written;
    }
    std::free(line);
    std::fclose(f);
    std::fprintf(t->out, "feed=%d\n", written);
}

void reset_parameters(CdbTool *t)
{
    t->oflags = 0;
    t->rflags = 0;
    t->wflags = 0;
    t->rsize = 0;
    t->key = 0;
}

void cmd_close(CdbTool *t, const char *param)
{
    int rc = close_cfgdb(current_fd(t));
    std::fprintf(t->out, "close=%d\n", rc);
    if (has_param(param) && rc != static_cast<int>(std::strtol(param, nullptr, 0))) {
        std::fprintf(t->chk, "!!! close code not matched (%d)\n", rc);
        failed_check(t);
    }
    reset_parameters(t);
    current_fd(t) = 0;
}

void cmd_shell(CdbTool *t, const char *command)
{
    std::fflush(t->out);
    std::fflush(t->chk);
    int st = std::system(command);
    int code = st == -1 ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    std::fprintf(t->out, "shell=%d\n", code);
    if (code != 0) {
        std::fprintf(t->chk, "!!! \"%s\" return %d\n", command, code);
        failed_check(t);
    }
}

void end_session(CdbTool *t)
{
    for (int i = 0; i < kCdbSlots; ++i) {
        if (t->fds[i] > 0) {
            std::fprintf(t->out, "close fd%d=%d\n", i, close_cfgdb(t->fds[i]));
            t->fds[i] = 0;
        }
    }
    std::fputc('\n', t->out);
    if (t->errors != 0)
        std::fprintf(t->chk, "!!! %d error(s)\n", t->errors);
    std::fflush(t->out);
    std::fflush(t->chk);
}

// One round of the load tests: 1000 steps on keys group:xxxx, xxxx random.
struct StressCounts {
    int rd, wr, ok, ng, rm, mk, kp, ow, g1, g2, g4, gx;
    bool keep_next; // successful reads alternate between kp and ow
};

void stress_round(int fd, unsigned int group, StressCounts *c)
{
    static const int kLengths[16] = {0, 1, 2, 4, 1, 2, 1, 8, 2, 4, 1, 2, 2, 1, 1, 2};
    std::vector<unsigned char> buf(kDumpBuffer);
    bool remembered = false;
    unsigned int last_ok = 0;
    for (int step = 0; step < 1000; ++step) {
        const auto r = static_cast<unsigned int>(std::rand());
        const unsigned int key = (group << 16) | (r & 0xFFFF);
        int rc = read_cfgdb(fd, key, buf.data(), kDumpBuffer, static_cast<int>(kToolFlag));
        ++c->rd;
        int len;
        int fresh = kLengths[key & 0xF];
        if (fresh == 8)
            fresh = static_cast<int>((r >> 4) & 0x3FF);
        if (rc < 0) {
            ++c->mk;
            len = fresh;
        } else if (c->keep_next) {
            ++c->kp;
            len = rc < kDumpBuffer ? rc : kDumpBuffer;
            c->keep_next = false;
        } else {
            ++c->ow;
            len = fresh;
            c->keep_next = true;
        }
        if (len == 1)
            ++c->g1;
        else if (len == 2)
            ++c->g2;
        else if (len == 4)
            ++c->g4;
        else
            ++c->gx;
        std::memset(buf.data(), 0, static_cast<size_t>(len));
        std::memcpy(buf.data(), &r, static_cast<size_t>(len < 4 ? len : 4));
        rc = write_cfgdb(fd, key, buf.data(), len, static_cast<int>(kToolFlag));
        ++c->wr;
        if (rc != len) {
            ++c->ng;
            if (remembered) {
                (void)write_cfgdb(fd, last_ok, nullptr, 0, CDB_W_RMID | static_cast<int>(kToolFlag));
                ++c->rm;
                remembered = false;
            }
        } else {
            ++c->ok;
            remembered = true;
            last_ok = key;
        }
    }
}

} // namespace

void cdbtool_init(CdbTool *t)
{
    *t = CdbTool{};
    t->out = stdout;
    t->chk = stderr;
}

int cdbtool_command(CdbTool *t, const char *line)
{
    if (line[0] == '\0' || line[0] == '\n' || line[0] == '\r')
        return 0;
    if (line[0] == '#') {
        if (line[1] == '>') {
            const char *text = line + 2;
            while (*text == ' ')
                ++text;
            std::fprintf(t->chk, "%s\n", text);
        }
        return 0;
    }
    // The command word runs to the first blank, the parameter follows it.
    std::string word;
    const char *p = line;
    while (*p != '\0' && *p != ' ' && *p != '\t')
        word += *p++;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char *param = p;

    if (word == "!" || (word.size() > 1 && word[0] == '!')) {
        cmd_shell(t, word.size() > 1 ? line + 1 : param);
    } else if (word == "h") {
        cmd_help(t, param);
    } else if (word == "q") {
        return 1;
    } else if (word == "op") {
        cmd_open(t, param);
    } else if (word == "of") {
        cmd_set_int(t, param, &t->oflags, "oflag=0x%04X\n");
    } else if (word == "rf") {
        cmd_set_int(t, param, &t->rflags, "rflag=0x%04X\n");
    } else if (word == "wf") {
        cmd_set_int(t, param, &t->wflags, "wflag=0x%04X\n");
    } else if (word == "rs") {
        cmd_set_int(t, param, &t->rsize, "rsize=%d\n");
        if (t->rsize < 0 || t->rsize > CDB_MAX_VALUE) {
            std::fprintf(stderr, "!!! read size out of range (%d)\n", t->rsize);
            t->rsize = 0;
            failed_check(t);
        }
    } else if (word == "id") {
        cmd_id(t, param);
    } else if (word == "rd") {
        cmd_read(t, param);
    } else if (word == "wr") {
        cmd_write(t, param);
    } else if (word == "rm") {
        cmd_remove(t, param);
    } else if (word == "dp") {
        cmd_dump(t, param);
    } else if (word == "fd") {
        cmd_feed(t, param);
    } else if (word == "cl") {
        cmd_close(t, param);
    } else {
        std::fprintf(stderr, "Unknown command (%s)!\n", word.c_str());
    }
    return 0;
}

int cdbtool_session(CdbTool *t, FILE *in)
{
    char *line = nullptr;
    size_t cap = 0;
    for (;;) {
        if (!t->batch) {
            std::fputc('~', t->out);
            std::fflush(t->out);
        }
        ssize_t len = getline(&line, &cap, in);
        if (len < 0)
            break; // end of input ends the session as "q" does
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        if (len > kMaxLine) {
            std::fprintf(stderr, "!!! line too long (%zd characters), skipped\n", len);
            failed_check(t);
            continue;
        }
        if (cdbtool_command(t, line) != 0)
            break;
        std::fflush(t->out);
    }
    std::free(line);
    end_session(t);
    return t->errors;
}

int cdbtool_stress(CdbTool *t, int count)
{
    StressCounts c{};
    for (int round = 0; round < count; ++round) {
        int fd = open_cfgdb(t->root, 0);
        if (fd <= 0) {
            std::fprintf(stderr, "open fail (%d)\n", fd);
            return fd;
        }
        stress_round(fd, round % 2 == 0 ? 0x2000u : 0xA000u, &c);
        (void)close_cfgdb(fd);
    }
    std::fprintf(stderr,
                 "STRESS: rd=%d, wr=%d, (ok=%d ng=%d/rm=%d), (mk=%d kp=%d ow=%d), (g1=%d g2=%d g4=%d gx=%d)\n", c.rd,
                 c.wr, c.ok, c.ng, c.rm, c.mk, c.kp, c.ow, c.g1, c.g2, c.g4, c.gx);
    return 0;
}

int cdbtool_endurance(CdbTool *t, unsigned long range)
{
    const auto group = static_cast<unsigned int>(((range | 0x10000ul) >> 16) & 0xFFFF);
    StressCounts c{};
    for (int round = 0;; ++round) {
        int fd = open_cfgdb(t->root, 0);
        if (fd <= 0) {
            std::fprintf(stdout, "open fail (%d)\n", fd);
            std::fflush(stdout);
            return fd;
        }
        std::fprintf(stdout, "END %04X.%d \\\n", group, round);
        stress_round(fd, group, &c);
        (void)close_cfgdb(fd);
        std::fprintf(stdout, "END %04X.%d / rd=%d\n", group, round, c.rd);
        std::fflush(stdout);
    }
}

int cdbtool_main(int argc, char **argv)
{
    CdbTool t;
    cdbtool_init(&t);
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "bE:hr:s:S:v")) != -1) {
        switch (opt) {
        case 'b':
            t.batch = true;
            break;
        case 'E':
            return cdbtool_endurance(&t, std::strtoul(optarg, nullptr, 0));
        case 'h':
            std::printf("Usage: %s [options]\n -b         batch mode, no prompt\n -E [range] run endurance test\n"
                        " -h         show this help\n -r [dir]   use another config root\n"
                        " -s [seed]  set random seed\n -S [count] run stress test\n -v         verbose mode\n",
                        argv[0]);
            return -1;
        case 'r':
            t.root = optarg;
            break;
        case 's': {
            const int seed = static_cast<int>(std::strtol(optarg, nullptr, 0));
            std::srand(static_cast<unsigned int>(seed));
            std::printf("Seed=%d\n", seed);
            std::fflush(stdout);
            break;
        }
        case 'S':
            return cdbtool_stress(&t, static_cast<int>(std::strtol(optarg, nullptr, 0)));
        case 'v':
            t.verbose = true;
            t.chk = stdout;
            break;
        default:
            break;
        }
    }
    std::printf("CfgDB Tool 1.1.0.%s, type 'h' for commands list\n", kVersion);
    return cdbtool_session(&t, stdin) == 0 ? 0 : 1;
}
