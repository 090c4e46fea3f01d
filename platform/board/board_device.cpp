// Device-wide functions of the reference device library (the lib block of
// param.xml): start-up, identity, the firewall command, reboot and factory
// reset, firmware and file writing, and the files for Upload.
//
// The router is simulated: a reboot or a factory reset is recorded (a
// counter, the status key BKEY_S_LAST_ACTION and a line in the board log
// $ROUTER_ROOT/var/log/board.log), a reboot also leaves a power-cycle
// request for the simulated init ($ROUTER_ROOT/var/board/power_cycle), and
// images land in files under $ROUTER_ROOT/var/board/.

#include "board_image.h"
#include "board_internal.h"

#include "fixed_str.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace board {

namespace {

constexpr long long kDefaultFlashSize = 8 * 1024 * 1024;

void record_action(const Db &db, const char *action)
{
    if (!db.write_text(BKEY_S_LAST_ACTION, action) || !db.write_int(BKEY_S_LAST_ACTION_TIME, time(nullptr)))
        board_log("could not record \"%s\"", action);
}

// The firewall command forms the agent passes (connection request server,
// test mode). Only these are run, and only as a fixed argument vector.
// Returns the number of argv entries filled, 0 when the text is no known form.
size_t parse_firewall_command(const char *text, char port[6], const char *argv[16])
{
    static const char kOpen[] = "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport ";
    static const char kMangle[] = "iptables -t mangle -P PREROUTING ACCEPT";
    if (strcmp(text, kMangle) == 0) {
        static const char *const kArgs[] = {"iptables", "-t", "mangle", "-P", "PREROUTING", "ACCEPT"};
        for (size_t i = 0; i < 6; ++i)
            argv[i] = kArgs[i];
        argv[6] = nullptr;
        return 6;
    }
    if (strncmp(text, kOpen, sizeof kOpen - 1) != 0)
        return 0;
    const char *digits = text + sizeof kOpen - 1;
    const size_t n = strlen(digits);
    if (n == 0 || n > 5 || strspn(digits, "0123456789") != n || atoi(digits) > 65535)
        return 0;
    memcpy(port, digits, n + 1);
    static const char *const kArgs[] = {"iptables", "-I", "INPUT", "1",   "-j",    "ACCEPT",
                                        "-i",       "eth1", "-p",  "tcp", "--dport"};
    for (size_t i = 0; i < 11; ++i)
        argv[i] = kArgs[i];
    argv[11] = port;
    argv[12] = nullptr;
    return 12;
}

int write_image(const char *path, const char *what, const char *data, int length)
{
    if (data == nullptr || length < 0)
        return -1;
    const std::string file = fixed_path(path);
    if (file.empty() || write_file_atomic(file, data, static_cast<size_t>(length)) != 0) {
        board_log("writing the %s (%d bytes) failed", what, length);
        return -1;
    }
    Db db;
    if (db.ok())
        record_action(db, what);
    board_log("%s written (%d bytes) to %s", what, length, path);
    return 0;
}

// Appends line to out (of size bytes, holding used bytes) if it fits whole.
bool append_line(char *out, size_t size, size_t *used, const std::string &line)
{
    if (*used + line.size() + 1 > size)
        return false;
    memcpy(out + *used, line.data(), line.size());
    *used += line.size();
    out[*used] = '\0';
    return true;
}

std::string dump_line(const char *symbol, int row, std::string value)
{
    for (char &c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    // Appended piece by piece: GCC 12 at -O2 and above reports a false overlap
    // (-Wrestrict) for "." + std::to_string(row) inlined here.
    std::string line = symbol;
    if (row > 0) {
        line += '.';
        line += std::to_string(row);
    }
    line += '=';
    line += value;
    line += '\n';
    return line;
}

} // namespace

} // namespace board

using namespace board;

// Opens the configuration database, fills in the defaults of settings that
// do not exist yet (so that the agent's start-up reads sensible values), and
// checks that a value can be read back.
BOARD_EXPORT int init_cfgdb(void)
{
    Guard guard;
    Db db;
    if (!db.ok())
        return -1;
    // One synced transaction for all the defaults.
    const bool batched = db.begin_batch();
    write_defaults(db, nullptr, 0, true);
    if (batched && !db.end_batch(true))
        return -1;
    long long v = 0;
    return db.read_int(BKEY_PERIODIC_INTERVAL, &v) ? 0 : -1;
}

// 0 on the first start after installing, 1 on every later one.
BOARD_EXPORT int install(void)
{
    Guard guard;
    Db db;
    if (!db.ok())
        return -1;
    if (db.exists(BKEY_INSTALLED))
        return 1;
    // Both keys or neither: the first-use date is set once.
    const bool batched = db.begin_batch();
    const bool ok = db.write_int(BKEY_FIRST_USE, time(nullptr)) && db.write_int(BKEY_INSTALLED, 1);
    if (batched && !db.end_batch(ok))
        return -1;
    if (!ok)
        return -1;
    board_log("first start after installing");
    return 0;
}

// The TR-098 name of the WAN connection's address parameter (at most 99
// characters), the ninth fixed parameter of every Inform.
BOARD_EXPORT int wandev(char *text)
{
    if (text == nullptr)
        return -1;
    copy_field(text, BOARD_WAN_PARAM_SIZE, wan_address_param());
    return 0;
}

// Runs a firewall command of the agent. The text is matched against the known
// forms and never handed to a shell; the program is $ROUTER_ROOT/sbin/iptables.
// Without that program the simulated router has no firewall to open: the
// command is logged and counts as done.
BOARD_EXPORT int trcmd(char *text)
{
    if (text == nullptr)
        return -1;
    char port[6] = "";
    const char *argv[16] = {};
    if (parse_firewall_command(text, port, argv) == 0) {
        board_log("refused command \"%.200s\"", text);
        return -1;
    }
    const std::string program = fixed_path("/sbin/iptables");
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        board_log("no firewall program; not applied: %s", text);
        return 0;
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) {
        board_log("could not start %s", program.c_str());
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    const int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    board_log("firewall: %s: %s", text, ok ? "done" : "failed");
    return ok ? 0 : -1;
}

BOARD_EXPORT int taskreb(void)
{
    Guard guard;
    Db db;
    if (!db.ok())
        return -1;
    const long long n = bump_counter(db, BKEY_REBOOT_COUNT);
    record_action(db, "reboot");
    board_log("reboot (reboot count %lld)", n);
    // The simulated router's init (router_init.py) power-cycles the device
    // when this request appears: it stops every program, clears the
    // volatile store and starts them again. Without it nothing more happens.
    static const char kRequest[] = "reboot\n";
    if (write_file_atomic(fixed_path(kPowerCycleRequest), kRequest, sizeof kRequest - 1) != 0)
        board_log("could not request the power cycle");
    return n > 0 ? 0 : -1;
}

// Restores the defaults of the library's settings and removes the port
// mappings. The management server settings (ACS URL, credentials, 0x3000xx)
// are kept so that the device can report the reset to its ACS.
BOARD_EXPORT int factory_reset(void)
{
    Guard guard;
    Db db;
    if (!db.ok())
        return -1;
    write_defaults(db, nullptr, 0, false, true);
    size_t count = 0;
    const ParamEntry *params = param_table(&count);
    for (int n = 1; n <= kPortMappings.count; ++n) {
        if (!db.exists(kPortMappings.present + static_cast<unsigned>(n)))
            continue;
        for (size_t i = 0; i < count; ++i)
            if (params[i].pdef.table == &kPortMappings && params[i].pdef.store == Store::Db)
                (void)db.remove(params[i].pdef.key + static_cast<unsigned>(n));
        (void)db.remove(kPortMappings.present + static_cast<unsigned>(n));
    }
    const long long n = bump_counter(db, BKEY_RESET_COUNT);
    record_action(db, "factory reset");
    board_log("factory reset (reset count %lld)", n);
    return n > 0 ? 0 : -1;
}

BOARD_EXPORT int taskwst(char *data, int length)
{
    return write_image("/var/board/config.bin", "configuration file", data, length);
}

BOARD_EXPORT int taskweb(char *data, int length)
{
    return write_image("/var/board/web.bin", "web content", data, length);
}

BOARD_EXPORT int taskfla(char *data, int length)
{
    return write_image("/var/board/flash.bin", "firmware image", data, length);
}

// Flash size in bytes (setting BKEY_FLASH_SIZE, 8 MiB when unset).
BOARD_EXPORT int downsys(void)
{
    Db db;
    long long size = 0;
    if (!db.ok() || !db.read_int(BKEY_FLASH_SIZE, &size) || size <= 0 || size > 0x7fffffff)
        size = kDefaultFlashSize;
    return static_cast<int>(size);
}

BOARD_EXPORT int downkil(void)
{
    board_log("applications stopped for a firmware download");
    return 0;
}

// Checks a downloaded file: kind 0, 1 or 2 is what the ACS announced
// (firmware, web content, configuration file). Returns the image type 1, 2 or
// 3, or 0 when the file is unusable or not of the announced kind.
BOARD_EXPORT int downpar(char *data, int length, int kind)
{
    if (data == nullptr || length < 0)
        return 0;
    const int type = parse_image(reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(length));
    if (type == 0 || type != kind + 1) {
        board_log("downloaded file refused (%d bytes, announced kind %d, found %d)", length, kind, type);
        return 0;
    }
    if (type == kImageFirmware && length > downsys()) {
        board_log("firmware image of %d bytes does not fit the flash", length);
        return 0;
    }
    return type;
}

// The configuration file for Upload: one line per setting of the library,
// "symbol=value" ("symbol.row=value" for table rows). Passwords are left out.
// Only whole lines are written, always NUL-terminated within length bytes.
BOARD_EXPORT int upfig(char *buffer, int length)
{
    if (buffer == nullptr || length <= 0)
        return -1;
    const auto size = static_cast<size_t>(length);
    size_t used = 0;
    buffer[0] = '\0';
    if (!append_line(buffer, size, &used, "# Quillon router configuration\n"))
        return 0;
    size_t count = 0;
    const ParamEntry *params = param_table(&count);
    for (size_t i = 0; i < count; ++i) {
        const ParamSpec &s = params[i].pdef;
        if (s.store != Store::Db || !s.writable || s.type == Type::Secret)
            continue;
        const int rows = s.table != nullptr ? s.table->count : 0;
        for (int row = s.table != nullptr ? 1 : 0; row <= rows; ++row) {
            std::string value;
            if ((s.table != nullptr && !row_present(*s.table, row)) || !param_text(s, row, &value))
                continue;
            if (!append_line(buffer, size, &used, dump_line(params[i].symbol, row, value)))
                return 0;
        }
    }
    return 0;
}

// The device log for Upload: the newest whole lines of the board log.
BOARD_EXPORT int uplog(char *buffer, int length)
{
    if (buffer == nullptr || length <= 0)
        return -1;
    board_log_tail(buffer, static_cast<size_t>(length));
    return 0;
}
