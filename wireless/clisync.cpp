// clisync: refreshes the current wireless clients with wcli_list, merges
// them into the accumulated client list and flags the configured MAC
// addresses found among the accumulated clients.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgdb.h"
#include "wireless.h"

namespace {

constexpr unsigned int kKeyCurrent = 0x80441000;     // current clients
constexpr unsigned int kKeyAccumulated = 0x80936001; // accumulated clients
constexpr unsigned int kKeyConfigured = 0x80933001;  // configured MAC list
constexpr unsigned int kKeyPresent = 0x80935001;     // flags of the configured list
constexpr int kTableMax = 256;

using Mac = unsigned char[6];
constexpr Mac kZeroMac = {0, 0, 0, 0, 0, 0};
constexpr Mac kUnmatchedMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Reads entry i of a table. Returns false when the key is missing.
bool read_mac(int handle, unsigned int base, int i, Mac mac)
{
    return read_cfgdb(handle, base + static_cast<unsigned int>(i), mac, sizeof(Mac), CDB_R_ZERO) >= 0;
}

void write_mac(int handle, unsigned int base, int i, const Mac mac)
{
    (void)write_cfgdb(handle, base + static_cast<unsigned int>(i), mac, sizeof(Mac), 0);
}

void write_flag(int handle, int i, uint32_t flag)
{
    (void)write_cfgdb(handle, kKeyPresent + static_cast<unsigned int>(i), &flag, sizeof flag, 0);
}

bool is_zero(const Mac mac)
{
    return std::memcmp(mac, kZeroMac, sizeof(Mac)) == 0;
}

// Adds one current client to the accumulated list at its all-zero
// terminator, with a new terminator after it. A missing key or a full walk
// changes nothing.
void merge_client(int handle, const Mac client)
{
    for (int i = 0; i < kTableMax; ++i) {
        Mac entry;
        if (!read_mac(handle, kKeyAccumulated, i, entry))
            return;
        if (std::memcmp(entry, client, sizeof(Mac)) == 0)
            return;
        if (is_zero(entry)) {
            write_mac(handle, kKeyAccumulated, i, client);
            // The last key of the table takes no terminator: the key after it
            // belongs to no table.
            if (i + 1 < kTableMax)
                write_mac(handle, kKeyAccumulated, i + 1, kZeroMac);
            return;
        }
    }
}

void merge_current(int handle)
{
    for (int i = 0; i < kTableMax; ++i) {
        Mac client;
        if (!read_mac(handle, kKeyCurrent, i, client) || is_zero(client))
            return;
        merge_client(handle, client);
    }
}

void clear_flags(int handle)
{
    for (int i = 0; i < kTableMax; ++i) {
        Mac entry;
        if (!read_mac(handle, kKeyConfigured, i, entry))
            return;
        write_flag(handle, i, 0);
        if (is_zero(entry))
            return;
    }
}

// Looks one accumulated client up in the configured list: a match sets its
// flag; a list that runs out of keys before its terminator marks the client
// as unmatched.
void mark_client(int handle, int index, const Mac client)
{
    for (int j = 0; j < kTableMax; ++j) {
        Mac entry;
        if (!read_mac(handle, kKeyConfigured, j, entry)) {
            write_mac(handle, kKeyAccumulated, index, kUnmatchedMac);
            return;
        }
        if (std::memcmp(entry, client, sizeof(Mac)) == 0) {
            write_flag(handle, j, 1);
            return;
        }
        if (is_zero(entry))
            return;
    }
}

void mark_accumulated(int handle)
{
    for (int i = 0; i < kTableMax; ++i) {
        Mac client;
        if (!read_mac(handle, kKeyAccumulated, i, client) || is_zero(client))
            return;
        mark_client(handle, i, client);
    }
}

} // namespace

int clisync_main(int, char **)
{
    std::fflush(nullptr);
    (void)std::system("wcli_list");
    int handle = open_cfgdb(nullptr, 0);
    if (handle < 0) {
        std::fputs("Open CfgDB Fail\n", stderr);
        return -1;
    }
    merge_current(handle);
    clear_flags(handle);
    mark_accumulated(handle);
    close_cfgdb(handle);
    return 0;
}
