// Parameter get/set functions of the reference device library, generated from
// the table in board_params.def: every line becomes one exported function
// int symbol(int op, void *value, int *locate) that reads or writes the value
// through the generic code below.

#include "board_internal.h"

#include "fixed_str.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace board {

namespace {

// ---- text checks -------------------------------------------------------------

bool is_not_empty(const char *text)
{
    // A check hook: only the empty text fails. Length and control characters have already been
    // checked by validate before any check hook runs.
    return text[0] != '\0';
}

// An http:// or https:// URL with a host; no blanks (checked for every text).
bool is_url(const char *text)
{
    // rest stays null when neither scheme prefix matches, and a null rest refuses the text.
    const char *rest = nullptr;
    if (strncmp(text, "http://", 7) == 0)
        rest = text + 7;
    else if (strncmp(text, "https://", 8) == 0)
        rest = text + 8;
    return rest != nullptr && rest[0] != '\0' && rest[0] != '/' && rest[0] != ':';
}

bool is_http_url(const char *text)
{
    return strncmp(text, "http://", 7) == 0 && is_url(text);
}

// A host name or address: letters, digits, '-', '.', ':' (IPv6); empty allowed.
bool is_host_or_empty(const char *text)
{
    // Each byte is cast to unsigned char before isalnum, because a negative char value is
    // undefined behaviour for the ctype functions.
    for (const char *p = text; *p != '\0'; ++p)
        if (isalnum(static_cast<unsigned char>(*p)) == 0 && *p != '-' && *p != '.' && *p != ':')
            return false;
    return true;
}

bool is_ipv4_or_empty(const char *text)
{
    // The empty text is accepted before is_ipv4 is asked, because inet_pton refuses it.
    return text[0] == '\0' || is_ipv4(text);
}

// A comma-separated list of IPv4 addresses (blanks are refused earlier).
bool is_ipv4_list(const char *text)
{
    // An empty list counts as valid.
    if (text[0] == '\0')
        return true;
    char item[16];
    const char *p = text;
    for (;;) {
        const char *comma = strchr(p, ',');
        const size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (n == 0 || n >= sizeof item)
            return false;
        memcpy(item, p, n);
        item[n] = '\0';
        if (!is_ipv4(item))
            return false;
        if (comma == nullptr)
            return true;
        // Moves past the comma. The loop ends only through one of the returns above.
        p = comma + 1;
    }
}

// A WPA passphrase: 8 to 63 characters (the length limit is the width).
bool is_passphrase(const char *text)
{
    // Only the lower bound is tested here, since validate has already refused any text longer than
    // the parameter's width.
    return strlen(text) >= 8;
}

// ---- after-set hooks ---------------------------------------------------------

void tell_periodic_enable(const ParamSpec &, long long number)
{
    // Passes the number just stored on to the agent's change channel, tagged with this hook's
    // command code. notify_agent returns quietly when no queue exists.
    notify_agent("8", number);
}

void tell_periodic_interval(const ParamSpec &, long long number)
{
    notify_agent("5", number);
}

void tell_periodic_time(const ParamSpec &, long long number)
{
    notify_agent("9", number);
}

// ---- computed values -----------------------------------------------------------

void put_int(void *value, long long v)
{
    // Getter results are 32-bit. The value is narrowed and copied bytewise, so the caller's buffer
    // needs no int alignment.
    const auto i = static_cast<int32_t>(v);
    memcpy(value, &i, sizeof i);
}

// The longest text of a parameter: its width, or what its type can hold.
size_t text_width(const ParamSpec &pdef)
{
    // A dotted quad never exceeds 15 characters and a colon-separated MAC is 17, whatever width
    // the spec carries.
    if (pdef.type == Type::Ipv4)
        return 15;
    if (pdef.type == Type::Mac)
        return 17;
    return static_cast<size_t>(pdef.width);
}

void put_text(const ParamSpec &pdef, void *value, const char *text)
{
    // The caller's buffer is sized for the text width plus a terminator, and copy_field is given
    // exactly that size.
    copy_field(static_cast<char *>(value), text_width(pdef) + 1, text);
}

int get_uptime(const ParamSpec &, void *value, const int *)
{
    // CLOCK_BOOTTIME keeps counting while the system is suspended. A clock that cannot be read
    // fails the get.
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return -1;
    put_int(value, ts.tv_sec);
    return 0;
}

int get_now(const ParamSpec &, void *value, const int *)
{
    // Unsigned 32-bit seconds since the epoch, copied as raw bytes rather than through put_int.
    const auto now = static_cast<uint32_t>(time(nullptr));
    memcpy(value, &now, sizeof now);
    return 0;
}

int get_device_log(const ParamSpec &pdef, void *value, const int *)
{
    // The buffer holds width plus one bytes, and board_log_tail fills it with the newest whole log
    // lines that fit.
    board_log_tail(static_cast<char *>(value), static_cast<size_t>(pdef.width) + 1);
    return 0;
}

long long setting_int(unsigned key, long long fallback)
{
    Db db;
    long long v = 0;
    // The fallback is returned both when the database cannot be opened and when the key has no
    // readable number.
    return db.ok() && db.read_int(key, &v) ? v : fallback;
}

int get_cr_url(const ParamSpec &pdef, void *value, const int *)
{
    // Sixteen bytes fit any dotted quad.
    char addr[16];
    format_ipv4(wan_address(), addr, sizeof addr);
    // Port 7547 is used when none is stored.
    const long long port = setting_int(BKEY_CR_PORT, 7547);
    char url[64];
    const int n = snprintf(url, sizeof url, "http://%s:%lld/0", addr, port);
    // An encoding error or a URL that would not fit in 64 bytes fails the get, instead of handing
    // out a cut-off URL.
    if (n < 0 || static_cast<size_t>(n) >= sizeof url)
        return -1;
    put_text(pdef, value, url);
    return 0;
}

int get_time_status(const ParamSpec &pdef, void *value, const int *)
{
    // Follows only the NTP enable setting, which counts as on when unset.
    put_text(pdef, value, setting_int(BKEY_NTP_ENABLE, 1) != 0 ? "Synchronized" : "Disabled");
    return 0;
}

int get_wlan_status(const ParamSpec &pdef, void *value, const int *locate)
{
    // param_get has already refused a bad or absent row, so n here is a valid row number.
    const int n = instance_of(pdef, locate);
    // Row n's WLAN enable key is read; an unset key counts as enabled.
    put_text(pdef, value, setting_int(BKEY_WLAN_ENABLE + static_cast<unsigned>(n), 1) != 0 ? "Up" : "Disabled");
    return 0;
}

int get_ip_if_status(const ParamSpec &pdef, void *value, const int *locate)
{
    const int n = instance_of(pdef, locate);
    put_text(pdef, value, setting_int(BKEY_IP_IF_ENABLE + static_cast<unsigned>(n), 1) != 0 ? "Up" : "Down");
    return 0;
}

int count_rows(const Table &t)
{
    // At most 255 rows are counted, the same bound that instance_of puts on row numbers.
    int ids[255] = {};
    return list_rows(t, ids, t.count < 255 ? t.count : 255);
}

int get_pm_count(const ParamSpec &, void *value, const int *)
{
    put_int(value, count_rows(kPortMappings));
    return 0;
}

int get_host_count(const ParamSpec &, void *value, const int *)
{
    put_int(value, count_rows(kHosts));
    return 0;
}

enum class HostField { Ip, Mac, Name };

// One value of a lease of the DHCP server (Hosts.Host.{i}).
template <HostField F> int get_host(const ParamSpec &pdef, void *value, const int *locate)
{
    // An empty slot or a lease file too short for row n fails the get.
    Lease l{};
    if (!read_lease(instance_of(pdef, locate), &l))
        return -1;
    // Eighteen bytes fit the 17-character MAC. The Name case hands over the lease's own host
    // buffer, and text is not read.
    char text[18];
    if constexpr (F == HostField::Ip)
        format_ipv4(l.ip, text, sizeof text);
    else if constexpr (F == HostField::Mac)
        format_mac(l.mac, text, sizeof text);
    put_text(pdef, value, F == HostField::Name ? l.host : text);
    return 0;
}

// TR-181 IP.Interface.1 is the LAN, IP.Interface.2 the WAN.
int get_ip_v4_address(const ParamSpec &pdef, void *value, const int *locate)
{
    uint32_t net = wan_address();
    if (instance_of(pdef, locate) == 1) {
        Db db;
        if (!db.ok() || !db.read_bytes(BKEY_LAN_IF_ADDRESS + 1, &net, 4))
            inet_pton(AF_INET, "192.168.1.1", &net);
    }
    char text[16];
    format_ipv4(net, text, sizeof text);
    put_text(pdef, value, text);
    return 0;
}

int get_ip_v4_mask(const ParamSpec &pdef, void *value, const int *locate)
{
    // Row 1 reads the LAN mask and any other row reads the WAN mask. Each has its own fallback
    // when the database or the key fails.
    const bool lan = instance_of(pdef, locate) == 1;
    uint32_t net = 0;
    Db db;
    if (!db.ok() || !db.read_bytes(lan ? BKEY_LAN_IF_MASK + 1 : BKEY_S_WAN_MASK + 1, &net, 4))
        inet_pton(AF_INET, lan ? "255.255.255.0" : "255.0.0.0", &net);
    char text[16];
    format_ipv4(net, text, sizeof text);
    put_text(pdef, value, text);
    return 0;
}

int get_ip_v4_addressing(const ParamSpec &pdef, void *value, const int *locate)
{
    // The LAN row always reports Static, without looking at the database.
    if (instance_of(pdef, locate) == 1) {
        put_text(pdef, value, "Static");
        return 0;
    }
    Db db;
    // Preset to DHCP, so that an unopenable database also yields DHCP.
    char text[17] = "DHCP";
    // A failed read resets the buffer to DHCP, whatever read_text left in it.
    if (db.ok() && !db.read_text(BKEY_WAN_IP_ADDRESSING + 1, text, sizeof text))
        copy_field(text, sizeof text, "DHCP");
    put_text(pdef, value, text);
    return 0;
}

// ---- the table -------------------------------------------------------------------

#define BOARD_PARAM(sym, ...) k_##sym,
// Each line of board_params.def becomes an enumerator k_<symbol> in file order, and kParamCount
// counts them. kParams below is built from the same lines in the same order, so k_sym indexes its
// own entry.
enum ParamIndex : size_t {
#include "board_params.def"
    kParamCount
};
#undef BOARD_PARAM

#define BOARD_PARAM(sym, ...) {#sym, ParamSpec{__VA_ARGS__}},
// The symbol text in each entry is what find_param and the exported functions are matched by.
const ParamEntry kParams[] = {
#include "board_params.def"
};
#undef BOARD_PARAM

// ---- generic get and set -----------------------------------------------------------

bool is_number(Type t)
{
    // These types travel through the get/set interface as 32-bit integers; every other type
    // travels as text.
    return t == Type::Int || t == Type::Uint || t == Type::Bool || t == Type::Time;
}

bool has_control_chars(const char *text)
{
    // Bytes below 0x20 and DEL count as control characters. Bytes 0x80 and above do not, so UTF-8
    // text passes.
    for (const char *p = text; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return true;
    return false;
}

bool in_choices(const char *choices, const char *text)
{
    const size_t n = strlen(text);
    for (const char *p = choices;;) {
        const char *bar = strchr(p, '|');
        const size_t len = bar != nullptr ? static_cast<size_t>(bar - p) : strlen(p);
        // Alternatives are separated by '|' and must match the whole text. With "Up|Down", "Up"
        // matches but "U" does not. An empty text matches only an empty alternative, as in "A||B".
        if (len == n && strncmp(p, text, n) == 0)
            return true;
        if (bar == nullptr)
            return false;
        p = bar + 1;
    }
}

// A value in the library's hands: a number, a text, or raw bytes (IPv4, MAC).
struct Value {
    // num is meaningful for the numeric types, and text for the others.
    long long num = 0;
    std::string text;
};

long long parse_number(const std::string &text)
{
    // Base 10. Text that does not start with a number gives 0.
    return strtoll(text.c_str(), nullptr, 10);
}

// Loads the current value of row n; false when it cannot be read.
bool load(const ParamSpec &pdef, int n, Value *v)
{
    // The row's default is fetched first, because every branch below may fall back on it.
    const std::string def = default_of(pdef, n);
    if (pdef.store == Store::Const) {
        v->text = def;
        v->num = parse_number(def);
        return true;
    }
    if (pdef.store == Store::Diag) {
        // The key packs the diagnostics file above the low 8 bits and the line number within them.
        const std::string line = diag_line(static_cast<int>(pdef.key >> 8), static_cast<int>(pdef.key & 0xff));
        v->text = line;
        v->num = pdef.type == Type::Time ? diag_time_seconds(line) : parse_number(line);
        return true;
    }
    Db db;
    if (!db.ok())
        return false;
    // Row n's value lives at the base key plus n; single parameters have n equal to 0.
    const unsigned key = pdef.key + static_cast<unsigned>(n);
    switch (pdef.type) {
    case Type::Text:
    case Type::Secret: {
        std::string buf(static_cast<size_t>(pdef.width) + 1, '\0');
        // buf.c_str() stops at the first NUL, so the string takes the text and not the padding. A
        // failed read gives the default.
        v->text = db.read_text(key, buf.data(), buf.size()) ? std::string(buf.c_str()) : def;
        return true;
    }
    case Type::Ipv4: {
        uint32_t net = 0;
        // Tries the stored bytes first, then the parsed default, and ends with 0.0.0.0.
        if (!db.read_bytes(key, &net, 4) && inet_pton(AF_INET, def.c_str(), &net) != 1)
            net = 0;
        char text[16];
        format_ipv4(net, text, sizeof text);
        v->text = text;
        return true;
    }
    case Type::Mac: {
        unsigned char mac[6] = {};
        if (!db.read_bytes(key, mac, 6) && !parse_mac(def.c_str(), mac))
            memset(mac, 0, sizeof mac);
        char text[18];
        format_mac(mac, text, sizeof text);
        v->text = text;
        return true;
    }
    default:
        // Numbers take the stored value, or else the default parsed as decimal.
        if (!db.read_int(key, &v->num))
            v->num = parse_number(def);
        return true;
    }
}

int param_get(const ParamSpec &pdef, void *value, const int *locate)
{
    const int n = instance_of(pdef, locate);
    // A bad row number, or a table row that is absent (such as a deleted PortMapping row), is
    // refused before any handler or store is touched.
    if (n < 0 || (pdef.table != nullptr && !row_present(*pdef.table, n)))
        return -1;
    // Computed parameters fill value themselves and skip load.
    if (pdef.store == Store::Func)
        return pdef.get(pdef, value, locate);
    Value v;
    if (!load(pdef, n, &v))
        return -1;
    switch (pdef.type) {
    case Type::Secret:
        // Passwords are never read back (TR-069 answers an empty string).
        put_text(pdef, value, "");
        return 0;
    case Type::Time: {
        // Signed seconds since the epoch; 0 is the Unknown Time.
        const auto secs = static_cast<int32_t>(v.num);
        memcpy(value, &secs, sizeof secs);
        return 0;
    }
    case Type::Int:
    case Type::Uint:
    case Type::Bool:
        put_int(value, v.num);
        return 0;
    // Text, IPv4 and MAC values are all handed out as text.
    default:
        put_text(pdef, value, v.text.c_str());
        return 0;
    }
}

// Checks a value handed to a set; 0 or BOARD_SET_INVALID. Fills v.
int validate(const ParamSpec &pdef, const void *value, Value *v)
{
    // Numbers arrive as raw 32-bit integers at value, not as text.
    if (is_number(pdef.type)) {
        // Time values take any 32-bit number with no range check.
        if (pdef.type == Type::Time) {
            int32_t secs = 0;
            memcpy(&secs, value, sizeof secs);
            v->num = secs;
            return 0;
        }
        int32_t i = 0;
        memcpy(&i, value, sizeof i);
        v->num = i;
        if (pdef.type == Type::Bool && i != 0 && i != 1)
            return BOARD_SET_INVALID;
        if (pdef.type == Type::Uint && i < 0)
            return BOARD_SET_INVALID;
        // The range applies only when hi is not below lo. With lo 1 and hi 65535, both 0 and 70000
        // are refused. A spec with hi below lo has no range.
        if (pdef.hi >= pdef.lo && (i < pdef.lo || i > pdef.hi))
            return BOARD_SET_INVALID;
        // The decimal text is kept for diagnostics lines, which are stored as text.
        v->text = std::to_string(i);
        return 0;
    }
    const char *text = static_cast<const char *>(value);
    // strnlen reads at most width plus one bytes, so an over-long input is caught without scanning
    // past it. With width 32, a 33-character text fails.
    const size_t len = strnlen(text, text_width(pdef) + 1);
    if (len > text_width(pdef))
        return BOARD_SET_INVALID;
    v->text.assign(text, len);
    // Texts end up in line-based files (agent.conf, stun.conf, the
    // diagnostics files): a line break would forge the following lines.
    if (has_control_chars(v->text.c_str()))
        return BOARD_SET_INVALID;
    // The type checks run before choices and the check hook, so hooks see only well-formed IPv4
    // and MAC text.
    if (pdef.type == Type::Ipv4 && !is_ipv4(v->text.c_str()))
        return BOARD_SET_INVALID;
    unsigned char mac[6];
    if (pdef.type == Type::Mac && !parse_mac(v->text.c_str(), mac))
        return BOARD_SET_INVALID;
    if (pdef.choices != nullptr && !in_choices(pdef.choices, v->text.c_str()))
        return BOARD_SET_INVALID;
    if (pdef.check != nullptr && !pdef.check(v->text.c_str()))
        return BOARD_SET_INVALID;
    return 0;
}

bool store_value(const Db &db, const ParamSpec &pdef, unsigned key, const Value &v)
{
    switch (pdef.type) {
    case Type::Text:
    case Type::Secret:
        // IPv4 values are stored as 4 network-order bytes and MACs as 6 raw bytes, the same forms
        // load reads back.
        return db.write_text(key, v.text.c_str());
    case Type::Ipv4: {
        uint32_t net = 0;
        return inet_pton(AF_INET, v.text.c_str(), &net) == 1 && db.write_bytes(key, &net, 4);
    }
    case Type::Mac: {
        unsigned char mac[6];
        return parse_mac(v.text.c_str(), mac) && db.write_bytes(key, mac, 6);
    }
    default:
        // A width of 2 stores 16 bits; every other numeric width stores 32 bits.
        return db.write_int(key, v.num, pdef.width == 2 ? 2 : 4);
    }
}

int param_set(const ParamSpec &pdef, const void *value, const int *locate)
{
    // Read-only, constant and computed parameters refuse a set with -1 rather than
    // BOARD_SET_INVALID.
    if (!pdef.writable || pdef.store == Store::Const || pdef.store == Store::Func)
        return -1;
    const int n = instance_of(pdef, locate);
    if (n < 0 || (pdef.table != nullptr && !row_present(*pdef.table, n)))
        return -1;
    Value v;
    // Every validation failure reaches the caller as BOARD_SET_INVALID.
    if (validate(pdef, value, &v) != 0)
        return BOARD_SET_INVALID;
    // Diagnostics lines are written without the Guard or the database. The spec's on_set code is
    // returned on success.
    if (pdef.store == Store::Diag) {
        const int file = static_cast<int>(pdef.key >> 8);
        return diag_set_line(file, static_cast<int>(pdef.key & 0xff), v.text) == 0 ? pdef.on_set : -1;
    }
    // on_set is the code reported after a successful store, unless the special value below
    // replaces it.
    int result = pdef.on_set;
    // The Guard is taken before the old value is read and is held across the store and the hook.
    Guard guard;
    Db db;
    if (!db.ok())
        return -1;
    if (result == kSetBootstrapIfChanged) {
        Value old;
        // The text forms of the old and new values are compared. An equal value gives
        // BOARD_SET_APPLIED; a different or unreadable old value gives BOARD_SET_BOOTSTRAP.
        result = load(pdef, n, &old) && old.text == v.text ? BOARD_SET_APPLIED : BOARD_SET_BOOTSTRAP;
    }
    if (!store_value(db, pdef, pdef.key + static_cast<unsigned>(n), v))
        return -1;
    // The hook runs only after a successful store. For text types, v.num is still 0.
    if (pdef.after_set != nullptr)
        pdef.after_set(pdef, v.num);
    return result;
}

int param_call(ParamIndex index, int op, void *value, int *locate)
{
    // A null value is refused for both get and set.
    if (value == nullptr)
        return -1;
    const ParamSpec &pdef = kParams[index].pdef;
    if (op == BOARD_GET)
        return param_get(pdef, value, locate);
    if (op == BOARD_SET)
        return param_set(pdef, value, locate);
    return -1;
}

} // namespace

const ParamEntry *param_table(size_t *count)
{
    *count = kParamCount;
    return kParams;
}

const ParamEntry *find_param(const char *symbol)
{
    // A linear search on the exported symbol name returns the first match.
    for (const ParamEntry &e : kParams)
        if (strcmp(e.symbol, symbol) == 0)
            return &e;
    return nullptr;
}

int instance_of(const ParamSpec &pdef, const int *locate)
{
    // Single parameters ignore locate and use row 0.
    if (pdef.level == kSingle)
        return 0;
    if (locate == nullptr)
        return -1;
    int n = 0;
    if (pdef.level == kInnermost) {
        // Takes the last non-zero of the first four entries: {1,3,0,0} gives 3, and {2,0,5,0}
        // gives 5.
        for (int i = 0; i < 4; ++i)
            if (locate[i] != 0)
                n = locate[i];
    } else {
        // Otherwise the level picks one locate entry directly.
        n = locate[pdef.level];
    }
    // Only rows 1 to 255 are accepted; 0, meaning no instance given, becomes -1.
    return n >= 1 && n <= 255 ? n : -1;
}

std::string default_of(const ParamSpec &pdef, int n)
{
    std::string def = pdef.def != nullptr ? pdef.def : "";
    size_t start = 0;
    // Defaults are '|'-separated per row, and rows past the last alternative keep the last one.
    // With "on|off", row 1 gives "on" while rows 2 and 5 give "off". A null default gives "".
    for (int i = 1; i < n; ++i) {
        const size_t bar = def.find('|', start);
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    const size_t end = def.find('|', start);
    return def.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool param_text(const ParamSpec &pdef, int n, std::string *out)
{
    Value v;
    // Computed values have no stored form, so they are refused here.
    if (pdef.store == Store::Func || !load(pdef, n, &v))
        return false;
    *out = is_number(pdef.type) ? std::to_string(v.num) : v.text;
    return true;
}

namespace {

bool is_management_key(unsigned key)
{
    return key >= 0x300000u && key < 0x310000u;
}

void write_default(const Db &db, const ParamSpec &s, int n, bool missing_only, bool keep_management)
{
    // Table parameters use the base key plus the row; single parameters use the base key.
    const unsigned key = s.key + static_cast<unsigned>(s.table != nullptr ? n : 0);
    // Read-only settings (identity) are the factory's; status values belong
    // to the WAN scripts and drivers.
    if (s.store != Store::Db || !s.writable || (key & 0x80000000u) != 0)
        return;
    // Keys in this range are left alone when keep_management is set.
    if (keep_management && is_management_key(key))
        return;
    // With missing_only, existing values are kept and only absent keys are filled.
    if (missing_only && db.exists(key))
        return;
    const std::string def = default_of(s, n);
    Value v;
    v.text = def;
    v.num = parse_number(def);
    // An empty textual default means no value. A full reset removes the key, while filling leaves
    // it absent.
    if (def.empty() && !is_number(s.type)) {
        if (!missing_only)
            (void)db.remove(key);
        return;
    }
    // A failed write is logged, and the remaining parameters are still written.
    if (!store_value(db, s, key, v))
        board_log("could not write the default of %#x", key);
}

} // namespace

void write_defaults(const Db &db, const Table *only, int n, bool missing_only, bool keep_management)
{
    for (const ParamEntry &e : kParams) {
        const ParamSpec &s = e.pdef;
        // Writes one table's parameters for row n when only is given. Otherwise it writes every
        // single parameter, plus every row of the fixed tables. Dynamic and lease tables are
        // skipped, since add_row writes a new row's defaults itself.
        if (only != nullptr) {
            if (s.table == only)
                write_default(db, s, n, missing_only, keep_management);
        } else if (s.table == nullptr) {
            write_default(db, s, 0, missing_only, keep_management);
        } else if (s.table->kind == TableKind::Fixed) {
            for (int row = 1; row <= s.table->count; ++row)
                write_default(db, s, row, missing_only, keep_management);
        }
    }
}

} // namespace board

// The exported functions, one per table line.
#define BOARD_PARAM(sym, ...)                                                                                        \
    BOARD_EXPORT int sym(int op, void *value, int *locate)                                                           \
    {                                                                                                                \
        return board::param_call(board::k_##sym, op, value, locate);                                                 \
    }
#include "board_params.def"
#undef BOARD_PARAM
