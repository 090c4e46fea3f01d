// Multi-instance tables of the reference device library: which rows exist,
// the instance listing functions (obj_instance_func) and the add/delete
// functions (obj_dev_func) that param.xml names.

#include "board_internal.h"

#include <arpa/inet.h>
#include <cstring>

namespace board {

const Table kLanDevices{"LANDevice", TableKind::Fixed, 1, 0};
const Table kWanDevices{"WANDevice", TableKind::Fixed, 1, 0};
const Table kWanConnDevices{"WANConnectionDevice", TableKind::Fixed, 1, 0};
const Table kWanIpConns{"WANIPConnection", TableKind::Fixed, 1, 0};
const Table kWanPppConns{"WANPPPConnection", TableKind::Fixed, 1, 0};
const Table kLanIpInterfaces{"IPInterface", TableKind::Fixed, 1, 0};
const Table kWlans{"WLANConfiguration", TableKind::Fixed, 2, 0};
const Table kIpInterfaces{"IP.Interface", TableKind::Fixed, 2, 0};
const Table kIpv4Addresses{"IPv4Address", TableKind::Fixed, 1, 0};
const Table kPortMappings{"PortMapping", TableKind::Dynamic, 16, BKEY_PM_PRESENT};
const Table kHosts{"Host", TableKind::Leases, 32, 0};

namespace {

// The DHCP server's lease file: records of 56 bytes, the client MAC at 0
// (first 6 bytes of a 16-byte field), the address at 16 (network order), the
// host name at 20 (NUL-terminated, at most 32 bytes).
constexpr size_t kLeaseSize = 56;
constexpr size_t kLeaseIp = 16;
constexpr size_t kLeaseHost = 20;
constexpr size_t kLeaseHostSize = 32;

} // namespace

bool read_lease(int n, Lease *out)
{
    if (n < 1 || n > kHosts.count)
        return false;
    std::string data;
    if (!read_file(fixed_path("/var/run/udhcpd.leases"), &data, kLeaseSize * static_cast<size_t>(kHosts.count)))
        return false;
    const size_t off = kLeaseSize * static_cast<size_t>(n - 1);
    if (data.size() < off + kLeaseSize)
        return false;
    const char *rec = data.data() + off;
    static const unsigned char kZero[6] = {};
    if (memcmp(rec, kZero, 6) == 0)
        return false;
    memcpy(out->mac, rec, 6);
    memcpy(&out->ip, rec + kLeaseIp, 4);
    memset(out->host, 0, sizeof out->host);
    memcpy(out->host, rec + kLeaseHost, strnlen(rec + kLeaseHost, kLeaseHostSize));
    return true;
}

bool row_present(const Table &t, int n)
{
    if (n < 1 || n > t.count)
        return false;
    switch (t.kind) {
    case TableKind::Fixed:
        return true;
    case TableKind::Dynamic: {
        Db db;
        return db.ok() && db.exists(t.present + static_cast<unsigned>(n));
    }
    case TableKind::Leases: {
        Lease l{};
        return read_lease(n, &l);
    }
    }
    return false;
}

int list_rows(const Table &t, int *ids, int max)
{
    int found = 0;
    for (int n = 1; n <= t.count && found < max; ++n)
        if (row_present(t, n))
            ids[found++] = n;
    return found;
}

namespace {

// The agent's array has the object's max from param.xml, at least the
// table's size (param_xml_test checks the sample models).
int list_instances(const Table &t, int *ids)
{
    if (ids == nullptr)
        return -1;
    (void)list_rows(t, ids, t.count);
    return 0;
}

// Adds a row to a dynamic table: the lowest free number, filled with the
// defaults. 0, or -1 when the table is full.
int add_row(const Table &t, int *number)
{
    Guard guard;
    Db db;
    if (!db.ok())
        return -1;
    for (int n = 1; n <= t.count; ++n) {
        const unsigned present = t.present + static_cast<unsigned>(n);
        if (db.exists(present))
            continue;
        write_defaults(db, &t, n, false);
        if (!db.write_int(present, 1))
            return -1;
        *number = n;
        board_log("%s %d added", t.name, n);
        return 0;
    }
    board_log("%s: no free row", t.name);
    return -1;
}

int delete_row(const Table &t, int n)
{
    Guard guard;
    Db db;
    if (!db.ok() || n < 1 || n > t.count || !db.exists(t.present + static_cast<unsigned>(n)))
        return -1;
    size_t count = 0;
    const ParamEntry *params = param_table(&count);
    for (size_t i = 0; i < count; ++i)
        if (params[i].pdef.table == &t && params[i].pdef.store == Store::Db)
            (void)db.remove(params[i].pdef.key + static_cast<unsigned>(n));
    if (!db.remove(t.present + static_cast<unsigned>(n)))
        return -1;
    board_log("%s %d deleted", t.name, n);
    return 0;
}

} // namespace

const char *wan_address_param()
{
    // The PPP connection when it is the one enabled, else the IP connection.
    Db db;
    long long ppp = 0, ip = 1;
    if (db.ok()) {
        if (!db.read_int(BKEY_WAN_PPP_ENABLE + 1, &ppp))
            ppp = 0;
        if (!db.read_int(BKEY_WAN_IP_ENABLE + 1, &ip))
            ip = 1;
    }
    if (ppp != 0 && ip == 0)
        return "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.ExternalIPAddress";
    return "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress";
}

uint32_t wan_address()
{
    const bool ppp = strstr(wan_address_param(), "PPP") != nullptr;
    Db db;
    uint32_t net = 0;
    if (db.ok() && db.read_bytes(ppp ? BKEY_S_PPP_ADDRESS + 1 : BKEY_S_WAN_ADDRESS + 1, &net, 4))
        return net;
    inet_pton(AF_INET, ppp ? "0.0.0.0" : "127.0.0.1", &net);
    return net;
}

} // namespace board

// ---- exported object functions ---------------------------------------------

// obj_dev_func of the tables the hardware fixes: rows are neither added nor
// deleted.
BOARD_EXPORT int obj_fixed(int op, int *inout, int *locate)
{
    (void)op;
    (void)inout;
    (void)locate;
    return -1;
}

// obj_dev_func of PortMapping (TR-098 WANPPPConnection.{i}.PortMapping and
// TR-181 NAT.PortMapping): add delivers the new row number in *inout; delete
// removes row *inout.
BOARD_EXPORT int obj_port_mapping(int op, int *inout, int *locate)
{
    (void)locate;
    if (inout == nullptr)
        return -1;
    if (op == BOARD_ADD)
        return board::add_row(board::kPortMappings, inout);
    if (op == BOARD_DELETE)
        return board::delete_row(board::kPortMappings, *inout);
    return -1;
}

// obj_instance_func of each table: lists the rows present.
#define BOARD_LISTERS(X)                                                                                             \
    X(inst_lan_device, kLanDevices)                                                                                  \
    X(inst_wan_device, kWanDevices)                                                                                  \
    X(inst_wan_conn_device, kWanConnDevices)                                                                         \
    X(inst_wan_ip_conn, kWanIpConns)                                                                                 \
    X(inst_wan_ppp_conn, kWanPppConns)                                                                               \
    X(inst_lan_ip_interface, kLanIpInterfaces)                                                                       \
    X(inst_wlan, kWlans)                                                                                             \
    X(inst_ip_interface, kIpInterfaces)                                                                              \
    X(inst_ipv4_address, kIpv4Addresses)                                                                             \
    X(inst_port_mapping, kPortMappings)                                                                              \
    X(inst_host, kHosts)

#define BOARD_INSTANCES(sym, table)                                                                                  \
    BOARD_EXPORT int sym(int *ids, int *locate)                                                                      \
    {                                                                                                                \
        (void)locate;                                                                                                \
        return board::list_instances(board::table, ids);                                                             \
    }
BOARD_LISTERS(BOARD_INSTANCES)

const board::Table *board::lister_table(const char *symbol)
{
#define BOARD_LISTER_ROW(sym, table) {#sym, &board::table},
    static const struct {
        const char *symbol;
        const Table *table;
    } listers[] = {BOARD_LISTERS(BOARD_LISTER_ROW)};
#undef BOARD_LISTER_ROW
    for (const auto &l : listers)
        if (std::strcmp(l.symbol, symbol) == 0)
            return l.table;
    return nullptr;
}
