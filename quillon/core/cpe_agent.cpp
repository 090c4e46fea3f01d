// The agent's process frame: options, then the start-up sequence, then the
// event loop on the main thread.
#include "cpe_agent.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

#include "CLI.h"
#include "agent_conf.h"
#include "cfgdb.h"
#include "conn_req_server.h"
#include "cpe_task_list.h"
#include "event.h"
#include "fixed_str.h"
#include "global_res.h"
#include "init.h"
#include "logger.h"
#include "object.h"
#include "stun_client.h"
#include "sys_log.h"

namespace {

constexpr unsigned int kCdbidPortMapping = 0x300029;
// The host name of the CDRouter test ACS.
constexpr const char kCdrouterHost[] = "cdrouter.test";
constexpr const char kPortMappingPath[] =
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.PortMapping.";

// Copies an option argument into a 100-byte field; false when it is too long.
bool copy_option(char (&field)[CONF_PATH_SIZE], const char *arg, char opt)
{
    if (strnlen(arg, sizeof field) >= sizeof field) {
        printf("Argument of option -%c is too long\n", opt);
        return false;
    }
    copy_field(field, sizeof field, arg);
    return true;
}

// Step 3: the CDRouter test mode, from the ACS URL in the database.
void detect_cdrouter(void)
{
    char url[65] = "";
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return;
    (void)read_cfgdb(h, CDBID_ACS_URL, url, sizeof url, CDB_R_ZSTR | CDB_R_TRUNCZ);
    close_cfgdb(h);
    if (strstr(url, kCdrouterHost) != nullptr || strstr(url, "6.0.0.1") != nullptr)
        checkcdrouter = 1;
}

// Step 9: one PortMapping instance when the database asks for it.
void port_mapping_request(void)
{
    int wanted = 0;
    int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return;
    (void)read_cfgdb(h, kCdbidPortMapping, &wanted, 4, CDB_R_ZERO);
    close_cfgdb(h);
    if (wanted != 1)
        return;
    (void)init_addobj(kPortMappingPath);
    const int zero = 0;
    h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return;
    (void)write_cfgdb(h, kCdbidPortMapping, &zero, 4, CDB_W_ZERO);
    close_cfgdb(h);
}

void on_sigterm(int) { request_agent_stop(); }

// SIGTERM asks the event loop to end; the handler does nothing else.
bool install_stop_handler(void)
{
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &sa, nullptr) == 0;
}

// The orderly end after SIGTERM: the listening socket and the log are closed
// and the process ends with status 0. The session's socket belongs to its I/O
// threads; _exit closes it with every other descriptor. The other threads are
// not joined: _exit ends them without running destructors they might still
// be using.
[[noreturn]] void stop_agent(void)
{
    LOG(LOG_NOTICE, MOD_STARTUP, "stop on request\n");
    sys_log_info("quillon stopped\n");
    close_crs_socket();
    close_logger();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

int fail(const char *log_text, const char *syslog_text)
{
    LOG(LOG_FAIL, MOD_STARTUP, "%s", log_text);
    sys_log_info(syslog_text);
    return -1;
}

} // namespace

int parse_options(int argc, char **argv)
{
    optind = 0; // full re-initialisation of getopt
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":F:M:P:L:S:")) != -1) {
        switch (c) {
        case 'F':
            if (!copy_option(conf_dir, optarg, 'F'))
                return -1;
            break;
        case 'P':
            if (!copy_option(log_dir, optarg, 'P'))
                return -1;
            break;
        case 'L':
            def_level = atoi(optarg);
            break;
        case 'M':
            log_out_mode = atoi(optarg);
            break;
        case 'S':
            log_size = atoi(optarg);
            break;
        case ':':
            printf("Option requires a argument\n");
            return -1;
        default: // unknown options are ignored
            break;
        }
    }
    return 0;
}

int agent_main(int argc, char **argv)
{
    // The threads allocate little and seldom: one malloc arena for all of
    // them keeps the resident memory small (each further arena costs a few
    // hundred KiB once a thread has used it).
    (void)mallopt(M_ARENA_MAX, 1);
    // Fixed thresholds: by default the allocator raises both after a large
    // block is freed (a long message), and then keeps a few hundred KiB of
    // freed heap after every session. With these, blocks of 128 KiB and
    // more are mapped and unmapped on their own, and free space above
    // 128 KiB at the top of the heap goes back to the system at once.
    (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    (void)mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    def_level = 4;
    log_size = 30;
    log_out_mode = 0;
    log_module = 0;
    conf_dir[0] = '\0';
    log_dir[0] = '\0';
    if (parse_options(argc, argv) != 0)
        return -1;
    if (log_dir[0] == '\0')
        copy_field(log_dir, sizeof log_dir, conf_dir);

    detect_cdrouter();
    sys_log_open();
    sys_log_info("quillon starting\n");

    if (init_cpe() != 0)
        return fail("Initialize global variables failed\n", "init_cpe fail.\n");
    if (!install_stop_handler())
        return fail("sigaction(SIGTERM) failed\n", "sigaction fail.\n");
    // Result 2: no task count; the reader said why (an empty file is the
    // usual case, a torn count is logged as a failure there).
    const int tasks = init_unfinished_task();
    if (tasks != 0 && tasks != 2)
        return fail("Initialize for unfinished task failed\n", "init_unfinished_task fail.\n");
    if (init_CLI() != 0)
        return fail("Invoke CLI module failed\n", "init_CLI fail.\n");
    if (init_CRS() != 0)
        return fail("Invoke init_CRS() failed\n", "init_CRS fail.\n");
    port_mapping_request();
    if (init_stun() != 0)
        return fail("Invoke init_stun() failed\n", "init_stun fail.\n");
    sys_log_info("quillon started\n");
    if (init_event() == 0)
        stop_agent();
    return fail("Invoke event module failed\n", "init_event fail.\n");
}
