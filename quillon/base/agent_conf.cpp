// The agent's directories and file paths, and agent.conf.
#include "agent_conf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cfgdb.h"
#include "conf_file.h"
#include "fixed_str.h"
#include "logger.h"

// Set during start-up (options, init_conf_path), read-only afterwards.
char conf_dir[CONF_PATH_SIZE];
char log_dir[CONF_PATH_SIZE];
char dl_conf_path[CONF_PATH_SIZE];
char attri_conf_path[CONF_PATH_SIZE];
char param_conf_path[2][CONF_PATH_SIZE];
char agent_conf_path[CONF_PATH_SIZE];
char fr_conf_path[CONF_PATH_SIZE];
char task_conf_path[CONF_PATH_SIZE];
char stun_conf_path[CONF_PATH_SIZE];

namespace {

bool is_slashed_dir_name(const char *dir)
{
    const size_t n = strlen(dir);
    return n > 0 && dir[0] == '/' && dir[n - 1] == '/';
}

bool opens_as_dir(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return false;
    closedir(d);
    return true;
}

// out = dir + name; false when it does not fit (out is then "").
bool join_path(char (&out)[CONF_PATH_SIZE], const char *dir, const char *name)
{
    const std::string full = std::string(dir) + name;
    if (full.size() >= CONF_PATH_SIZE) {
        out[0] = '\0';
        printf("the path %s is too long\n", full.c_str());
        return false;
    }
    copy_field(out, CONF_PATH_SIZE, full.c_str());
    return true;
}

// A text field of the database read without flags into a zeroed field: at
// most size - 1 bytes, so the field stays NUL-terminated.
template <size_t N> void read_text(int h, unsigned int key, char (&field)[N])
{
    (void)read_cfgdb(h, key, field, static_cast<int>(N - 1), 0);
    field[N - 1] = '\0';
}

} // namespace

int init_conf_path(void)
{
    if (!is_slashed_dir_name(conf_dir)) {
        printf("the path of configure file directory should be /dir/.\n");
        return -1;
    }
    if (!opens_as_dir(conf_dir)) {
        printf("can not open directory: %s\n", conf_dir);
        return -1;
    }
    if (!is_slashed_dir_name(log_dir)) {
        printf("the path of log file directory should be /dir/.\n");
        return -1;
    }
    if (!opens_as_dir(log_dir)) {
        printf("can not open directory: %s\n", log_dir);
        return -1;
    }
    const bool ok = join_path(dl_conf_path, conf_dir, "dl.conf") && join_path(attri_conf_path, conf_dir, "attri.conf") &&
                    join_path(log_file_path, log_dir, "cpe.log") && join_path(log_file_bak, log_dir, "cpe.log.bak") &&
                    join_path(param_conf_path[0], conf_dir, "param.xml") &&
                    join_path(param_conf_path[1], conf_dir, "param_tr181.xml") &&
                    join_path(agent_conf_path, conf_dir, "agent.conf") && join_path(fr_conf_path, conf_dir, "fr.conf") &&
                    join_path(task_conf_path, conf_dir, "tasklist_conf.conf") &&
                    join_path(stun_conf_path, conf_dir, "stun.conf");
    return ok ? 0 : -1;
}

void remove_interrupted_replacements(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    const int dfd = dirfd(d);
    while (const dirent *e = readdir(d)) {
        const size_t len = strlen(e->d_name);
        if (len < 8 || e->d_name[len - 7] != '.')
            continue;
        bool temporary = true;
        for (size_t i = len - 6; i < len; ++i)
            temporary = temporary && isalnum(static_cast<unsigned char>(e->d_name[i])) != 0;
        const std::string name(e->d_name, len - 7);
        struct stat st {};
        if (temporary && fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dfd, e->d_name, 0) == 0)
            LOG(LOG_NOTICE, MOD_STARTUP, "removed %s%s, left by an interrupted write\n", dir, e->d_name);
    }
    closedir(d);
}

int init_agent_conf(void)
{
    // No other writer runs yet: what a crash or power cut left half-made
    // goes (its file holds the old content or the new).
    remove_interrupted_replacements(conf_dir);
    AgentConf conf{};
    int factory_reset = 0;
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0) {
        printf("Can't open the configuration database\n");
        return -1;
    }
    read_text(h, CDBID_ACS_URL, conf.acs_url);
    read_text(h, CDBID_ACS_USERNAME, conf.acs_username);
    read_text(h, CDBID_ACS_PASSWORD, conf.acs_password);
    (void)read_cfgdb(h, CDBID_PERIOD_ENABLE, &conf.period_enable, 2, CDB_R_UNUM);
    (void)read_cfgdb(h, CDBID_PERIOD_INTERVAL, &conf.period_interval, 4, 0);
    (void)read_cfgdb(h, CDBID_S_AGENT_STATUS, conf.status, sizeof conf.status, CDB_R_ZSTR | CDB_R_TRUNCZ);
    (void)read_cfgdb(h, CDBID_CONN_REQ_PORT, &conf.conn_req_port, 4, 0);
    read_text(h, CDBID_CONN_REQ_USERNAME, conf.conn_req_username);
    read_text(h, CDBID_CONN_REQ_PASSWORD, conf.conn_req_password);
    (void)read_cfgdb(h, CDBID_REBOOT_CMD_KEY, conf.reboot_cmd_key, sizeof conf.reboot_cmd_key,
                     CDB_R_ZSTR | CDB_R_TRUNCZ);
    (void)read_cfgdb(h, CDBID_REBOOT_FLAG, &conf.reboot_flag, 4, CDB_R_ZERO);
    (void)read_cfgdb(h, CDBID_FACTORY_RESET, &factory_reset, 4, CDB_R_ZERO);
    close_cfgdb(h);
    copy_field(conf.period_time, sizeof conf.period_time, AGENT_CONF_PERIOD_TIME);
    conf.max_try_time = AGENT_CONF_MAX_TRY_TIME;

    // Replaced whole, as every start rewrites it: a power cut during the
    // start must not leave it empty.
    char fr[16];
    const int fr_len = snprintf(fr, sizeof fr, "%d\n", factory_reset);
    const int fr_rc = replace_file(fr_conf_path, fr, static_cast<size_t>(fr_len), 0644);
    if (fr_rc == -1) {
        printf("Can't open file %s\n", fr_conf_path);
        return -1;
    }
    if (fr_rc != 0) {
        printf("Can't write file %s\n", fr_conf_path);
        return -1;
    }
    if (set_agent_conf(&conf) != 0) {
        printf("Set agent info error");
        return -1;
    }
    return 0;
}

namespace {

// Stores line k (1-based) of agent.conf into its field; over-long text is
// cut to fit, numbers are read like atoi from at most 31 characters.
void store_line(AgentConf *conf, int k, const std::string &line)
{
    auto text = [&line](char *field, size_t size) {
        const std::string cut = line.substr(0, size - 1);
        copy_field(field, size, cut.c_str());
    };
    const int number = atoi(line.substr(0, 31).c_str());
    switch (k) {
    case 1: text(conf->acs_url, sizeof conf->acs_url); break;
    case 2: text(conf->acs_username, sizeof conf->acs_username); break;
    case 3: text(conf->acs_password, sizeof conf->acs_password); break;
    case 4: conf->period_enable = static_cast<uint16_t>(number); break;
    case 5: conf->period_interval = number; break;
    case 6: text(conf->period_time, sizeof conf->period_time); break;
    case 7: text(conf->status, sizeof conf->status); break;
    case 8: conf->conn_req_port = number; break;
    case 9: text(conf->conn_req_username, sizeof conf->conn_req_username); break;
    case 10: text(conf->conn_req_password, sizeof conf->conn_req_password); break;
    case 11: conf->max_try_time = number; break;
    case 12: text(conf->reboot_cmd_key, sizeof conf->reboot_cmd_key); break;
    case 13: conf->reboot_flag = number; break;
    default: break;
    }
}

} // namespace

int get_agent_conf(AgentConf *conf)
{
    *conf = AgentConf{};
    const int fd = open(agent_conf_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            printf("File %s not exist\n", agent_conf_path);
        else
            printf("Can't open file %s\n", agent_conf_path);
        return -1;
    }
    char buf[4096];
    const size_t got = read_up_to(fd, buf, sizeof buf);
    close(fd);
    if (got == 0) {
        printf("Read file %s error\n", agent_conf_path);
        return -1;
    }
    // Only complete lines count: text after the last newline is ignored.
    const std::string text(buf, got);
    size_t start = 0;
    for (int k = 1; k <= 13; ++k) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;
        store_line(conf, k, text.substr(start, end - start));
        start = end + 1;
    }
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0) {
        printf("Can't open the configuration database\n");
        return -1;
    }
    (void)read_cfgdb(h, CDBID_ACS_USERNAME, conf->acs_username, sizeof conf->acs_username - 1, CDB_R_ZERO);
    (void)read_cfgdb(h, CDBID_ACS_PASSWORD, conf->acs_password, sizeof conf->acs_password,
                     CDB_R_ZSTR | CDB_R_TRUNCZ);
    (void)read_cfgdb(h, CDBID_REBOOT_CMD_KEY, conf->reboot_cmd_key, sizeof conf->reboot_cmd_key,
                     CDB_R_ZSTR | CDB_R_TRUNCZ);
    (void)read_cfgdb(h, CDBID_REBOOT_FLAG, &conf->reboot_flag, 4, CDB_R_ZERO);
    close_cfgdb(h);
    return 0;
}

namespace {

// Whether the file at path holds exactly text.
bool file_holds(const char *path, const std::string &text)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    const size_t got = read_up_to(fd, buf, sizeof buf);
    close(fd);
    return got < sizeof buf && text.compare(0, std::string::npos, buf, got) == 0;
}

} // namespace

int set_agent_conf(const AgentConf *conf)
{
    std::string out;
    append_text_line(out, conf->acs_url);
    append_text_line(out, conf->acs_username);
    append_text_line(out, conf->acs_password);
    append_number_line(out, conf->period_enable);
    append_number_line(out, conf->period_interval);
    append_text_line(out, conf->period_time);
    append_text_line(out, conf->status);
    append_number_line(out, conf->conn_req_port);
    append_text_line(out, conf->conn_req_username);
    append_text_line(out, conf->conn_req_password);
    append_number_line(out, conf->max_try_time);
    append_text_line(out, conf->reboot_cmd_key);
    append_number_line(out, conf->reboot_flag);
    // The file holds the ACS and connection request passwords. It is
    // rewritten (and synced) only when its content changes: every start
    // stores it again.
    const int rc = file_holds(agent_conf_path, out) ? 0 : write_private_file(agent_conf_path, out);
    if (rc != 0) {
        printf(rc == -1 ? "Can't open file %s\n" : "Can't write file %s\n", agent_conf_path);
        return -1;
    }

    const int h = open_cfgdb(nullptr, 0);
    if (h < 0) {
        printf("Can't open the configuration database\n");
        return -1;
    }
    const int flag = conf->reboot_flag;
    const size_t key_len = strnlen(conf->reboot_cmd_key, sizeof conf->reboot_cmd_key - 1);
    char key[sizeof conf->reboot_cmd_key] = "";
    memcpy(key, conf->reboot_cmd_key, key_len);
    // The key before its flag: a cut between the two writes must not leave
    // the flag set beside the key of a reboot that was reported already.
    const bool stored = write_cfgdb(h, CDBID_REBOOT_CMD_KEY, key, static_cast<int>(key_len + 1), CDB_W_ZERO) >= 0 &&
                        write_cfgdb(h, CDBID_REBOOT_FLAG, &flag, 4, CDB_W_ZERO) >= 0;
    close_cfgdb(h);
    if (!stored) {
        printf("Can't store the reboot settings in the configuration database\n");
        return -1;
    }
    return 0;
}

int replace_file(const char *path, const void *data, size_t len, mode_t mode)
{
    // A name of its own for each writer: two threads rewriting the same file
    // never share a temporary file.
    std::string tmp = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    const auto *p = static_cast<const char *>(data);
    bool ok = fchmod(fd, mode) == 0;
    while (ok && len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            len -= static_cast<size_t>(n);
        }
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok) {
        (void)unlink(tmp.c_str());
        return -2;
    }
    // The rename itself is durable only once the directory is on disk.
    const size_t slash = tmp.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : tmp.substr(0, slash);
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -2;
    ok = fsync(dfd) == 0;
    close(dfd);
    return ok ? 0 : -2;
}

int write_private_file(const char *path, const std::string &content)
{
    return replace_file(path, content.data(), content.size(), 0600);
}

int read_fr_conf(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        LOG(LOG_TRACE, MOD_SESSION, "File %s not exist, create it\n", path);
        if (write_fr_conf(path, 0) != 0) {
            LOG(LOG_FAIL, MOD_SESSION, "Can't create file %s\n", path);
            return -1;
        }
        return 0;
    }
    if (fd < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't read flag from %s configure file\n", path);
        return -1;
    }
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    close(fd);
    if (n == 0) {
        LOG(LOG_FAIL, MOD_SESSION, "%s configure file is empty", path);
        return -2;
    }
    if (n < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't read flag from %s configure file\n", path);
        return -1;
    }
    return c - '0';
}

int write_fr_conf(const char *path, int flag)
{
    // Replaced whole: truncating and rewriting in place could leave an empty
    // file after a power cut.
    const char bytes[4] = {static_cast<char>('0' + flag), 0, 0, 0};
    const int rc = replace_file(path, bytes, sizeof bytes, 0644);
    if (rc == -1) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't open or create %s configure file\n", path);
        return -1;
    }
    if (rc != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't write flag into %s configure file\n", path);
        return -1;
    }
    const int h = open_cfgdb(nullptr, 0);
    const bool stored = h >= 0 && write_cfgdb(h, CDBID_FACTORY_RESET, &flag, 4, CDB_W_ZERO) >= 0;
    if (h >= 0)
        close_cfgdb(h);
    if (!stored) {
        LOG(LOG_FAIL, MOD_SESSION, "Can't write flag into %s configure file\n", path);
        return -1;
    }
    return 0;
}
