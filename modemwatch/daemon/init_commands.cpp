// The initial command set: the card's table of items, each sent until its
// check passes (the done flags are kept between runs).
#include "init_commands.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "at_channel.h"
#include "cfgdb.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "mw_time.h"
#include "sms_store.h"

namespace {

constexpr unsigned int kKeyServiceType = 0x801E1301;

struct InitItem {
    char command[64];
    int done;
    int (*check)(int i, const char *answer);
};

int check_ok(int, const char *answer) { return std::strstr(answer, "OK\r") != nullptr ? 1 : 0; }

// The three tables, each ending in an empty item that is never run; their
// done flags live as long as the process.
struct InitTables {
    InitItem plain[3];
    InitItem cnmi[4];
    InitItem reg[6];
};
InitTables g_init = {
    {
        {"ATE1\r", 0, check_ok},
        {"AT+CPMS=\"SM\",\"SM\",\"SM\"\r", 0, sms_capacity_check},
        {"", 0, nullptr},
    },
    {
        {"ATE1\r", 0, check_ok},
        {"AT+CPMS=\"SM\",\"SM\",\"SM\"\r", 0, sms_capacity_check},
        {"AT+CNMI=2,1\r", 0, check_ok},
        {"", 0, nullptr},
    },
    {
        {"ATE1\r", 0, check_ok},
        {"AT+CPMS=\"SM\",\"SM\",\"SM\"\r", 0, sms_capacity_check},
        {"AT+CNMI=2,1\r", 0, check_ok},
        {"AT+CREG=1\r", 0, check_ok},
        {"AT+CGREG=1\r", 0, check_ok},
        {"", 0, nullptr},
    },
};

constexpr CardId kCnmiCards[] = {{0x04CC, 0x231F}, {0x13D3, 0x3366}, {0x0BDB, 0x190D},
                                 {0x0BDB, 0x1910}, {0x0BDB, 0x1919}, {0x1410, 0x9011},
                                 {0x2020, 0x4002}, {0x2001, 0x7D04}};
constexpr CardId kRegCards[] = {{0x05C6, 0x9011}, {0x05C6, 0x9025}, {0x05C6, 0x9046},
                                {0x1435, 0x0918}};

} // namespace

void mw_init_commands_reset()
{
    for (InitItem *table : {g_init.plain, g_init.cnmi, g_init.reg})
        for (InitItem *item = table; item->command[0] != '\0'; ++item)
            item->done = 0;
}

int mw_init_commands(int i, uint32_t vendor, uint32_t product, const char *at_device)
{
    char answer[512];
    int got = mw_at(at_device, "AT+CPIN?\r", answer, sizeof answer, 0, 700000);
    const char *cpin = got > 0 ? std::strstr(answer, "CPIN:") : nullptr;
    bool ready = cpin != nullptr && std::strstr(cpin, "READY") != nullptr;
    if (!ready && mw_cdb >= 0) {
        int32_t none = 1;
        write_cfgdb(mw_cdb, kKeyServiceType + static_cast<unsigned int>(i), &none, sizeof none,
                    CDB_W_ZERO);
    }
    sms_make_dir(i);
    char lock_path[64];
    std::snprintf(lock_path, sizeof lock_path, "/var/sms_%d/sim_lock", i);
    mw_write_file(lock_path, ready ? "1" : "0");
    if (!ready) {
        std::printf("AT+CPIN? not return ready, sim_lock =0, running for send_ATcmd\n");
        std::fflush(stdout);
        mw_serve_only();
    }

    InitItem *table;
    size_t length;
    if (card_in(vendor, product, kCnmiCards)) {
        table = g_init.cnmi;
        length = sizeof g_init.cnmi / sizeof g_init.cnmi[0];
    } else if (card_in(vendor, product, kRegCards)) {
        table = g_init.reg;
        length = sizeof g_init.reg / sizeof g_init.reg[0];
    } else {
        table = g_init.plain;
        length = sizeof g_init.plain / sizeof g_init.plain[0];
    }
    size_t run = length - 1;
    if ((vendor == 0x1C9E && product == 0x9E00) || (vendor == 0x19D2 && product == 0xFFED))
        run = length >= 3 ? length - 3 : 0;

    int left = 0;
    for (size_t k = 0; k < run; ++k) {
        InitItem &item = table[k];
        if (item.done)
            continue;
        int n = mw_at(at_device, item.command, answer, sizeof answer, 0, 800000);
        if (n > 0 && item.check(i, answer) == 1)
            item.done = 1;
        mw_sleep_us(100000);
    }
    for (size_t k = 0; k < run; ++k)
        if (!table[k].done)
            ++left;
    return left;
}
