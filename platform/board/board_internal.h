// Shared inner pieces of the reference device library: database and file
// helpers, the board log, and the parameter and table descriptions that the
// parameter, object and device units share. Nothing here is exported.
#ifndef QUILLON_PLATFORM_BOARD_INTERNAL_H
#define QUILLON_PLATFORM_BOARD_INTERNAL_H

#include "board.h"
#include "board_keys.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Marks the functions the agent looks up by name (dlsym); the rest of the
// library is hidden.
#define BOARD_EXPORT extern "C" __attribute__((visibility("default")))

namespace board {

// ---- configuration database ------------------------------------------------

// The library's database handle on the default root, shared by every Db of
// the process and kept open.
class Db {
public:
    Db();
    ~Db() = default;
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    [[nodiscard]] bool ok() const { return handle_ > 0; }
    // Reads a number of 1, 2, 4 or 8 stored bytes; false when missing.
    [[nodiscard]] bool read_int(unsigned key, long long *out) const;
    // Reads a text, cut to at most size - 1 characters; false when missing.
    [[nodiscard]] bool read_text(unsigned key, char *out, size_t size) const;
    // Reads exactly n raw bytes; false when missing or of another length.
    [[nodiscard]] bool read_bytes(unsigned key, void *out, size_t n) const;
    [[nodiscard]] bool exists(unsigned key) const;
    [[nodiscard]] bool write_int(unsigned key, long long value, int width = 4) const;
    [[nodiscard]] bool write_text(unsigned key, const char *text) const;
    [[nodiscard]] bool write_bytes(unsigned key, const void *data, size_t n) const;
    [[nodiscard]] bool remove(unsigned key) const;
    // The settings this thread writes until end_batch are synced together
    // then (begin_batch_cfgdb); commit false drops them. Batches nest.
    [[nodiscard]] bool begin_batch() const;
    bool end_batch(bool commit) const;

private:
    int handle_;
};

// Adds one to a counter key; the new value, or -1.
long long bump_counter(const Db &db, unsigned key);

// ---- files -----------------------------------------------------------------

// The path of one of the router's fixed files under $ROUTER_ROOT; "" when it
// does not fit.
std::string fixed_path(const char *abs_path);
// Creates a directory and its parents (mode 0755); 0 or -1.
[[nodiscard]] int make_dirs(const std::string &dir);
// Replaces path with data so that a power cut leaves either the old file or
// the new one: temporary file, fsync, rename, fsync of the directory.
/* The power-cycle request a reboot leaves for the simulated init. */
inline constexpr const char kPowerCycleRequest[] = "/var/board/power_cycle";

[[nodiscard]] int write_file_atomic(const std::string &path, const void *data, size_t len, unsigned mode = 0644);
// Reads a whole file (at most limit bytes); false when it cannot be read.
[[nodiscard]] bool read_file(const std::string &path, std::string *out, size_t limit = 1 << 20);

// ---- board log -------------------------------------------------------------

// Appends one line "<UTC time> <text>" to $ROUTER_ROOT/var/log/board.log.
void board_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The last whole lines of the board log that fit in size - 1 bytes, as a
// NUL-terminated text in out (empty when there is no log).
void board_log_tail(char *out, size_t size);

// Serialises the library's read-modify-write sequences (counters, instance
// numbering) between the agent's threads.
void lock();
void unlock();
struct Guard {
    Guard() { lock(); }
    ~Guard() { unlock(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

// ---- value helpers ---------------------------------------------------------

// true for a dotted IPv4 address.
[[nodiscard]] bool is_ipv4(const char *text);
// Formats an address held in network order.
void format_ipv4(uint32_t net, char *out, size_t size);
// Parses "aa:bb:cc:dd:ee:ff" (either case); false when malformed.
[[nodiscard]] bool parse_mac(const char *text, unsigned char mac[6]);
void format_mac(const unsigned char mac[6], char *out, size_t size);

// ---- parameters ------------------------------------------------------------

enum class Type : unsigned char { Text, Secret, Int, Uint, Bool, Time, Ipv4, Mac };
enum class Store : unsigned char {
    Db,    // a configuration database key (base + instance for table rows)
    Const, // the default text, never stored
    Func,  // computed by `get`
    Diag,  // a line of one of the diagnostics state files
};

struct Table;

// Where a table parameter takes its instance number from.
inline constexpr int kSingle = -2;    // not in a table: the key as it is
inline constexpr int kInnermost = -1; // the last non-zero slot of locate

// Set results besides the ones of board.h: the ACS URL asks for "0 BOOTSTRAP"
// only when it really changed.
inline constexpr int kSetBootstrapIfChanged = 4;

struct ParamSpec;
using ComputeFn = int (*)(const ParamSpec &pdef, void *value, const int *locate);
using TextCheckFn = bool (*)(const char *text);
using AfterSetFn = void (*)(const ParamSpec &pdef, long long number);

struct ParamSpec {
    Store store = Store::Db;
    Type type = Type::Text;
    unsigned key = 0;           // Db: key (base); Diag: file << 8 | line
    int width = 0;              // texts: longest text; Db numbers: stored bytes (0 = 4)
    const char *def = "";       // default as text; "a|b" gives instance 1 "a", 2 "b"
    bool writable = false;
    long long lo = 0, hi = -1;  // numbers: accepted range when hi >= lo
    int on_set = BOARD_SET_APPLIED;
    int level = kSingle;
    const Table *table = nullptr; // rows that must exist for get and set
    const char *choices = nullptr; // texts: "A|B|C", the only accepted values
    TextCheckFn check = nullptr;   // texts: a further check
    ComputeFn get = nullptr;       // Func
    AfterSetFn after_set = nullptr;
};

struct ParamEntry {
    const char *symbol; // the exported function name that param.xml gives
    ParamSpec pdef;
};

// Every parameter of the library, in table order.
const ParamEntry *param_table(size_t *count);
// The entry of an exported parameter function, or null.
const ParamEntry *find_param(const char *symbol);

// Instance number of pdef's row under locate; 0 for single values, -1 when
// locate holds none.
[[nodiscard]] int instance_of(const ParamSpec &pdef, const int *locate);
// The default text of instance n (1-based; 0 = the first).
std::string default_of(const ParamSpec &pdef, int n);
// Reads a parameter of store Db/Const/Diag as text for instance n (the
// configuration dump); false on failure.
[[nodiscard]] bool param_text(const ParamSpec &pdef, int n, std::string *out);
// Writes the defaults of the writable settings: of row n of table `only`, or
// (only == null) of every single setting and every row of the fixed tables.
// missing_only leaves keys that exist alone; otherwise a setting whose
// default is empty is removed. keep_management leaves the agent's management
// server settings (keys 0x3000xx) alone.
void write_defaults(const Db &db, const Table *only, int n, bool missing_only, bool keep_management = false);

// ---- tables ----------------------------------------------------------------

enum class TableKind : unsigned char {
    Fixed,   // rows 1..count always present (hardware)
    Dynamic, // rows added and deleted; present while key present + n exists
    Leases,  // the DHCP server's lease file: one row per lease record
};

struct Table {
    const char *name;
    TableKind kind;
    int count;       // Fixed: the number of rows; Dynamic, Leases: the capacity
    unsigned present; // Dynamic: presence key base
};

extern const Table kLanDevices, kWanDevices, kWanConnDevices, kWanIpConns, kWanPppConns, kLanIpInterfaces,
    kWlans, kIpInterfaces, kIpv4Addresses, kPortMappings, kHosts;

[[nodiscard]] bool row_present(const Table &t, int n);
// Fills ids with up to max present row numbers; returns how many.
int list_rows(const Table &t, int *ids, int max);
// The table an obj_instance_func lists (its exported name); nullptr for none.
// The agent hands it an array of the object's max ints: at least t.count.
const Table *lister_table(const char *symbol);

// One lease of the DHCP server's lease file.
struct Lease {
    unsigned char mac[6];
    uint32_t ip; // network order
    char host[33];
};
[[nodiscard]] bool read_lease(int n, Lease *out);

// ---- diagnostics files -----------------------------------------------------

enum DiagFile { kDiagDownload = 0, kDiagUpload = 1, kDiagUdpEcho = 2 };
inline constexpr int kDiagLines = 12;
// Reads line `line` (0-based) of a diagnostics file, or its default.
std::string diag_line(int file, int line);
// Replaces one line, keeping the others; 0 or -1.
[[nodiscard]] int diag_set_line(int file, int line, const std::string &value);
// Parses the files' time text ("2024-01-02T03:04:05.000000", the zero time
// "0000-00-00T00:00:00.000000"); seconds since the epoch, 0 for the zero time.
uint32_t diag_time_seconds(const std::string &text);

// ---- WAN -------------------------------------------------------------------

// Full TR-098 name of the address parameter of the WAN connection in use.
const char *wan_address_param();
// The address of the WAN connection in use (network order).
uint32_t wan_address();

// ---- agent notification ----------------------------------------------------

// Tells a running agent of new periodic-inform settings through its local
// change channel ("5 n", "8 n", "9 n"); nothing when no agent runs.
void notify_agent(const char *command, long long number);

} // namespace board

#endif
