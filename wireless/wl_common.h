// Database tables and system helpers shared by the wireless utilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wl_parse.h"

// Interface names of the two radios (text, at most 31 characters).
constexpr unsigned int kKeyIfnameFirst = 0x8000f391;
constexpr unsigned int kKeyIfnameSecond = 0x8000f392;
constexpr size_t kIfnameField = 32;

// Radios: 0 the first ("ra0", /proc/wlan0), 1 the second ("rai0", /proc/wlan1).
constexpr int kRadioFirst = 0;
constexpr int kRadioSecond = 1;

// Reads an interface name key into out (kIfnameField bytes, cut to fit).
// Returns the read's result: negative when the key is missing or unreadable.
[[nodiscard]] int read_ifname(int handle, unsigned int key, char *out);

// The proc directory of a radio's files below ROUTER_ROOT: "/proc/wlan0/"
// or "/proc/wlan1/" followed by file. Returns 0, or -1 when it does not fit.
[[nodiscard]] int radio_proc_path(char *out, size_t size, int wlan, const char *file);

// Runs "iwpriv <ifname> set <setting>" through the shell. A name that is not
// a plain interface name never reaches the shell: it is refused with a
// message and -1 is returned. Otherwise returns the command's status.
int run_iwpriv_set(const char *ifname, const char *setting);

// Reports a refused interface name read from key on the error output and
// to the system log.
void report_bad_ifname(unsigned int key, const char *name);

// Stations one table holds: the bases of its fields are 0x100 apart, so
// station 256 would land on the next field's station 0.
constexpr int kStaMaxStations = 256;

// How station texts are written: with their NUL (stascan), or in the fixed
// widths f10, f11 and host name 32, mode 3, VAP name 5, zero padded and
// without a NUL when the text fills its width (stadump).
enum class StaText { kWithNul, kFixed };

// Writes rec as station index of radio's table.
void write_station(int handle, int radio, int index, const StaRecord *rec, StaText text);

// Removes the keys of station index of every field but the count.
void remove_station(int handle, int radio, int index);

// The single count key of radio's station table.
[[nodiscard]] unsigned int station_count_key(int radio);

// The whole DHCP lease file (empty when there is none).
std::vector<unsigned char> read_lease_file();

// Looks the station's MAC up in the lease file data: IP and host name.
void apply_lease(const std::vector<unsigned char> &leases, StaRecord *rec);

// Parses the optional BSS index argument of stadump and apdump into bss.
// Returns 0, or -1 after printing usage on the error output.
[[nodiscard]] int parse_bss_arg(const char *arg, const char *usage, uint32_t *bss);

// Opens the database and reads the second radio's interface name into name
// (kIfnameField bytes, "" when the key is missing). Returns the handle, or -1
// after reporting that the database cannot be opened.
[[nodiscard]] int open_second_radio(char *name);

// Writes a 32-bit value; returns the write's result.
int write_u32(int handle, unsigned int key, uint32_t value);
