// Behaviour of libboard.so as the agent calls it: parameter values through
// the configuration database, validation, objects, identity and the task
// functions.
#include "board_fixture.h"
#include "board_image.h"

#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// ---- parameter values ---------------------------------------------------------

TEST_F(BoardTest, SettingsRoundTripThroughTheDatabase)
{
    // A value set through the library is read back by it and is what other
    // programs find under the key.
    struct Case {
        const char *symbol;
        unsigned key;
        int value;
        // Bytes the library stores under the key; only ms_stun_enable uses two.
        int stored_len;
    } ints[] = {
        {"ms_periodic_interval", 0x300021, 600, 4},
        {"ms_periodic_enable", 0x300020, 0, 4},
        {"ms_stun_enable", 0x300040, 0, 2}, // the agent reads these two bytes
        {"ms_stun_port", 0x300047, 19302, 4},
        {"ms_stun_max_keepalive", 0x300044, -1, 4},
        {"ms_stun_min_keepalive", 0x300043, 30, 4},
        {"ms_udp_notify_limit", 0x300045, 20, 4},
    };
    for (const Case &c : ints) {
        SCOPED_TRACE(c.symbol);
        // EXPECT_GE rather than EQ, because some sets return a positive result code;
        // ms_stun_enable, for example, returns BOARD_SET_REBOOT.
        EXPECT_GE(set_int(c.symbol, c.value), 0);
        EXPECT_EQ(get_int(c.symbol), c.value);
        int len = 0;
        EXPECT_EQ(db_int(c.key, &len), c.value);
        EXPECT_EQ(len, c.stored_len);
    }

    struct TextCase {
        const char *symbol;
        unsigned key;
        const char *value;
    } texts[] = {
        {"ms_url", 0x300005, "http://acs.example.net:7547/cwmp"},
        {"ms_username", 0x300006, "cpe-user"},
        {"ms_cr_username", 0x300012, "cr-user"},
        {"ms_stun_server", 0x300046, "stun.example.net"},
        {"ms_stun_username", 0x300041, "stun-user"},
        {"paramkey", 0x310002, "key-42"},
    };
    for (const TextCase &c : texts) {
        SCOPED_TRACE(c.symbol);
        // ms_url returns BOARD_SET_BOOTSTRAP on a change, so positive results are accepted here
        // too.
        EXPECT_GE(set_text(c.symbol, c.value), 0);
        EXPECT_EQ(get_text(c.symbol), c.value);
        EXPECT_EQ(db_text(c.key), c.value);
    }

    // dateTime: 32-bit seconds in the value's first bytes.
    uint32_t when = 1700000000;
    // Passed through a raw uint32_t pointer so that exactly the 32-bit seconds are compared, not
    // get_int's int.
    ASSERT_EQ(param("ms_periodic_time")(BOARD_SET, &when, zero_), 0);
    uint32_t back = 0;
    ASSERT_EQ(param("ms_periodic_time")(BOARD_GET, &back, zero_), 0);
    EXPECT_EQ(back, when);

    // IPv4 settings are stored as 4 bytes in network order.
    ASSERT_EQ(set_text("lan_dhcp_min", "10.0.0.50"), 0);
    EXPECT_EQ(get_text("lan_dhcp_min"), "10.0.0.50");
    uint32_t net = 0;
    ASSERT_EQ(read_cfgdb(db_, 0x310401, &net, 4, 0), 4);
    // inet_addr also yields network order, so the raw bytes compare equal without any conversion.
    EXPECT_EQ(net, inet_addr("10.0.0.50"));
}

TEST_F(BoardTest, PasswordsAreStoredButNeverReadBack)
{
    for (auto [symbol, key] : {std::pair{"ms_password", 0x300007u}, {"ms_cr_password", 0x300013u},
                               {"ms_stun_password", 0x300042u}}) {
        SCOPED_TRACE(symbol);
        ASSERT_EQ(set_text(symbol, "s3cret-Pass"), 0);
        EXPECT_EQ(db_text(key), "s3cret-Pass"); // the agent reads it from here
        // The getter returns an empty text while the key still holds the password.
        EXPECT_EQ(get_text(symbol), "");
    }
}

TEST_F(BoardTest, UnsetValuesReadTheirDefaultsAndLongStoredTextsAreCut)
{
    // The database under the fresh root is empty, so each of these reads comes from a library
    // default.
    EXPECT_EQ(get_int("ms_periodic_interval"), 3600);
    EXPECT_EQ(get_text("tm_time_zone"), "UTC0");
    // Locate values {1, 2} select the second radio; its defaults differ from the first radio's.
    int radio2[4] = {1, 2, 0, 0};
    EXPECT_EQ(get_text("wlan_ssid", radio2), "Quillon-5G");
    EXPECT_EQ(get_int("wlan_channel", radio2), 36);

    // A text another program stored longer than the field is cut to fit.
    db_put_text(0x310101, "00005EAABBCC");
    // Filled with 'X' so that a write past the seven-byte field (six characters and a NUL) shows
    // at oui[7].
    char oui[8];
    memset(oui, 'X', sizeof oui);
    ASSERT_EQ(param("oui")(BOARD_GET, oui, nullptr), 0);
    EXPECT_STREQ(oui, "00005E");
    EXPECT_EQ(oui[7], 'X') << "written past the 7-byte OUI field";
}

TEST_F(BoardTest, InvalidValuesAreRefusedAndChangeNothing)
{
    struct IntCase {
        const char *symbol;
        int value;
    } ints[] = {
        {"ms_periodic_enable", 2},    {"ms_periodic_enable", -1},   {"ms_periodic_interval", 0},
        {"ms_periodic_interval", -5}, {"ms_stun_port", 65536},      {"ms_stun_max_keepalive", -2},
        {"ms_stun_min_keepalive", -1}, {"wlan_channel", 197},        {"pm_lease", 3600},
        {"dd_dscp", 64},
    };
    ASSERT_EQ(obj_add(), 1); // a port mapping row for the pm_ cases
    int row1[4] = {1, 1, 0, 0};
    for (const IntCase &c : ints) {
        SCOPED_TRACE(c.symbol);
        // The value before the refused set is kept, to show that the refusal left it unchanged.
        const int before = get_int(c.symbol, row1);
        EXPECT_EQ(set_int(c.symbol, c.value, row1), BOARD_SET_INVALID);
        EXPECT_EQ(get_int(c.symbol, row1), before);
    }

    struct TextCase {
        const char *symbol;
        std::string value;
    } texts[] = {
        {"ms_url", "acs.example.net/cwmp"},                        // no scheme
        {"ms_url", "ftp://acs.example.net/"},
        {"ms_url", "http://" + std::string(249, 'a')},             // 256 characters
        {"ms_url", "http://acs.example.net/\n0\n"},                 // would forge agent.conf lines
        {"ms_username", std::string(257, 'u')},
        {"ms_cr_password", "pass\rword"},
        {"ms_stun_server", "stun server"},
        {"paramkey", std::string(33, 'k')},
        {"lan_dhcp_min", "300.1.1.1"},
        {"lan_dhcp_dns", "192.168.1.1,,8.8.8.8"},
        {"wlan_beacon_type", "WEP"},
        {"wlan_passphrase", "short"},
        {"wlan_ssid", ""},
        {"pm_protocol", "ICMP"},
        {"pm_client", "host.lan"},
        {"dd_state", "Completed"},
        {"dd_url", "https://192.0.2.1/file"},
    };
    // The texts cover missing or wrong schemes, control characters, a space, bad addresses or
    // lists, unknown enumeration values and over-long fields.
    for (const TextCase &c : texts) {
        SCOPED_TRACE(c.symbol);
        const std::string before = get_text(c.symbol, row1);
        EXPECT_EQ(set_text(c.symbol, c.value, row1), BOARD_SET_INVALID);
        EXPECT_EQ(get_text(c.symbol, row1), before);
    }
    // The longest accepted texts still fit.
    EXPECT_EQ(set_text("ms_url", "http://" + std::string(248, 'a')), BOARD_SET_BOOTSTRAP);
    // 32 characters is accepted, while 33 above is refused.
    EXPECT_EQ(set_text("paramkey", std::string(32, 'k')), 0);
}

TEST_F(BoardTest, GettersShareOneKeptHandleThatSeesOtherProcessesWrites)
{
    ASSERT_EQ(set_text("ms_url", "http://acs.example.net/"), BOARD_SET_BOOTSTRAP);
    // 3 * CDB_MAX_HANDLES reads. If each getter opened a handle and kept it, the handle table
    // would fill and these reads would fail.
    for (int i = 0; i < 3 * CDB_MAX_HANDLES; ++i)
        ASSERT_EQ(get_text("ms_url"), "http://acs.example.net/");
    // The library holds one handle besides the fixture's, kept between calls.
    std::vector<int> more;
    // Opens handles until the table refuses, to count the free slots. The fixture's handle and the
    // library's handle account for the two that are missing.
    for (int h; (h = open_cfgdb(nullptr, 0)) > 0;)
        more.push_back(h);
    EXPECT_EQ(more.size(), static_cast<size_t>(CDB_MAX_HANDLES - 2));
    for (int h : more)
        close_cfgdb(h);

    // Another process changes the key; the next getter reads the new value.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int h = open_cfgdb(nullptr, 0);
        const char url[] = "http://acs2.example.net/";
        // The child exits 0 only if both the open and the write succeed, which the status check
        // below relies on.
        _exit(h > 0 && write_cfgdb(h, 0x300005, url, sizeof url, CDB_W_NONE) > 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(get_text("ms_url"), "http://acs2.example.net/");
}

TEST_F(BoardTest, SetResultsTellTheAgentWhatFollows)
{
    EXPECT_EQ(set_text("ms_url", "http://acs.example.net/"), BOARD_SET_BOOTSTRAP);
    // Setting the same URL again gives BOARD_SET_APPLIED; only a changed URL asks for a bootstrap.
    EXPECT_EQ(set_text("ms_url", "http://acs.example.net/"), BOARD_SET_APPLIED) << "unchanged URL";
    EXPECT_EQ(set_text("ms_url", "http://acs2.example.net/"), BOARD_SET_BOOTSTRAP);

    int lan1[4] = {1, 1, 0, 0};
    EXPECT_EQ(set_text("lan_if_address", "192.168.7.1", lan1), BOARD_SET_REBOOT);
    EXPECT_EQ(set_int("ms_stun_enable", 0), BOARD_SET_REBOOT);
    EXPECT_EQ(set_int("ms_cr_port", 30005), BOARD_SET_REBOOT);
    EXPECT_EQ(set_text("dd_state", "Requested"), BOARD_SET_DIAGNOSTIC);
    EXPECT_EQ(set_text("ud_state", "Requested"), BOARD_SET_DIAGNOSTIC);
    EXPECT_EQ(set_text("tm_ntp_server1", "ntp.example.net"), BOARD_SET_APPLIED);

    // Read-only values refuse a set as a device failure, not as a bad value.
    EXPECT_EQ(set_text("manu", "Other"), -1);
    EXPECT_EQ(set_text("ms_cr_url", "http://x/"), -1);
    EXPECT_EQ(set_int("ms_nat_detected", 1), -1);
}

TEST_F(BoardTest, PeriodicSettingsAreToldToARunningAgent)
{
    // The agent's local change channel: a queue keyed on its param.xml.
    write("/etc/Quillon/conf/param.xml", "<!--Param.xml-->");
    // ftok derives the key from the file's identity and project id 0xff, so the file is written
    // first. The library must compute the same key to reach this queue.
    const key_t key = ftok((root_ + "/etc/Quillon/conf/param.xml").c_str(), 0xff);
    ASSERT_NE(key, -1);
    const int q = msgget(key, IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    // The msgbuf layout: a long type, then the text. msgrcv's size argument counts only the text.
    struct {
        long type;
        char text[256];
    } msg{};
    auto next = [&] {
        memset(&msg, 0, sizeof msg);
        // IPC_NOWAIT returns at once on an empty queue, giving an empty string instead of
        // blocking. Type 0 takes the oldest message.
        return msgrcv(q, &msg, sizeof msg.text, 0, IPC_NOWAIT) > 0 ? std::string(msg.text) : std::string();
    };
    ASSERT_EQ(set_int("ms_periodic_interval", 120), 0);
    // Each message is a code and the new value; here 5 is the interval, 8 the enable flag and 9
    // the periodic time.
    EXPECT_EQ(next(), "5 120");
    ASSERT_EQ(set_int("ms_periodic_enable", 0), 0);
    EXPECT_EQ(next(), "8 0");
    uint32_t when = 1700000000;
    ASSERT_EQ(param("ms_periodic_time")(BOARD_SET, &when, zero_), 0);
    EXPECT_EQ(next(), "9 1700000000");
    EXPECT_EQ(set_int("ms_periodic_interval", 0), BOARD_SET_INVALID);
    EXPECT_EQ(next(), "") << "a refused value is not told";
    // System V queues outlive the process, so the queue is removed explicitly.
    msgctl(q, IPC_RMID, nullptr);
}

TEST_F(BoardTest, InitSeedsMissingDefaultsAndKeepsExistingSettings)
{
    // A value present before init must survive it; here 60 stays 60.
    db_put_int(0x300021, 60);
    ASSERT_EQ(void_fn("init_cfgdb")(), 0);
    EXPECT_EQ(db_int(0x300021), 60);
    EXPECT_EQ(db_int(0x300011), 7547); // the connection request port the agent binds
    EXPECT_EQ(db_int(0x300020), 1);
    int len = 0;
    // Seeded as a two-byte value, matching the length the set path stores.
    EXPECT_EQ(db_int(0x300040, &len), 1);
    EXPECT_EQ(len, 2);
    EXPECT_FALSE(db_has(0x300007)) << "no built-in password";
    EXPECT_FALSE(db_has(0x300013));
}

// ---- identity, install, WAN ------------------------------------------------------

TEST_F(BoardTest, IdentityGettersFillTheDeviceId)
{
    struct Case {
        const char *symbol;
        unsigned key;
        size_t width; // the DeviceId field, NUL included
    } cases[] = {{"manu", 0x310100, 65}, {"oui", 0x310101, 7}, {"class", 0x310102, 65}, {"serial", 0x310103, 65}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.symbol);
        // The 100-byte buffer is larger than every field, so a write past a field's width shows as
        // a changed 'X' at buf[c.width].
        std::string buf(100, 'X');
        ASSERT_EQ(param(c.symbol)(BOARD_GET, buf.data(), nullptr), 0);
        EXPECT_GT(strlen(buf.c_str()), 0u);
        EXPECT_LT(strlen(buf.c_str()), c.width);

        // 80 characters is longer than every field, forcing a cut to width - 1 characters plus the
        // NUL.
        db_put_text(c.key, std::string(80, 'A').c_str());
        buf.assign(100, 'X');
        ASSERT_EQ(param(c.symbol)(BOARD_GET, buf.data(), nullptr), 0);
        EXPECT_EQ(strlen(buf.c_str()), c.width - 1);
        EXPECT_EQ(buf[c.width], 'X') << "written past the field";
    }
    db_put_text(0x310102, "QR9");
    EXPECT_EQ(get_text("class"), "QR9");
    // di_product_class reads the same key as class.
    EXPECT_EQ(get_text("di_product_class"), "QR9");
}

TEST_F(BoardTest, InstallReportsTheFirstStartOnce)
{
    auto install = void_fn("install");
    // The first call returns 0 and every later call returns 1; di_first_use is recorded by the
    // first call.
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(install(), 1);
    EXPECT_EQ(install(), 1);
    const auto first = static_cast<uint32_t>(get_int("di_first_use"));
    // Only checks that a plausible seconds value was stored, not zero or garbage, and that it is
    // no later than now.
    EXPECT_GT(first, 1600000000u);
    EXPECT_LE(first, static_cast<uint32_t>(time(nullptr)));
}

TEST_F(BoardTest, WanAddressParameterFollowsTheConnectionInUse)
{
    auto wandev = fn<board_text_fn>("wandev");
    char buf[100];
    // With nothing set, the IP connection is the one in use, and the connection request URL uses
    // loopback and port 7547.
    ASSERT_EQ(wandev(buf), 0);
    EXPECT_STREQ(buf, "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress");
    EXPECT_EQ(get_text("ms_cr_url"), "http://127.0.0.1:7547/0");

    // Locate values {1, 1, 1} address WANDevice 1, WANConnectionDevice 1 and connection 1.
    int row1[4] = {1, 1, 1, 0};
    ASSERT_EQ(set_int("wan_ppp_enable", 1, row1), 0);
    ASSERT_EQ(set_int("wan_ip_enable", 0, row1), 0);
    uint32_t addr = inet_addr("198.51.100.7");
    // The PPP address is stored as four bytes in network order.
    ASSERT_EQ(write_cfgdb(db_, 0x80311701, &addr, 4, 0), 4); // what the PPP script writes
    // The connection request port key; the URL checked below picks up 30005 from it.
    db_put_int(0x300011, 30005);
    ASSERT_EQ(wandev(buf), 0);
    EXPECT_STREQ(buf, "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.ExternalIPAddress");
    EXPECT_EQ(get_text("wan_ppp_address", row1), "198.51.100.7");
    EXPECT_EQ(get_text("ms_cr_url"), "http://198.51.100.7:30005/0");
}

// ---- objects ----------------------------------------------------------------------

class BoardObjects : public BoardTest {
protected:
    // The port mappings present, listed into the 16 ints the agent hands.
    std::vector<int> list()
    {
        // The 16 ints the agent hands, plus one canary.
        std::vector<int> ids(17, 0);
        ids[16] = 777; // canary after the agent's array
        EXPECT_EQ(fn<board_instance_fn>("inst_port_mapping")(ids.data(), zero_), 0);
        EXPECT_EQ(ids[16], 777) << "written past the table's 16 rows";
        ids.pop_back();
        // Trailing zeros are dropped, so the result holds only the listed row numbers, for example
        // {1, 3} after row 2 is deleted.
        while (!ids.empty() && ids.back() == 0)
            ids.pop_back();
        return ids;
    }
};

TEST_F(BoardObjects, PortMappingRowsLiveAtBasePlusInstance)
{
    int tr098[4] = {1, 1, 1, 0}; // WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.PortMapping.
    EXPECT_EQ(obj_add(tr098), 1);
    EXPECT_EQ(obj_add(tr098), 2);
    // Row numbers continue 1, 2, 3 across both paths because they share one table.
    EXPECT_EQ(obj_add(zero_), 3); // Device.NAT.PortMapping. shares the rows
    EXPECT_EQ(list(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(get_int("pm_count"), 3);

    int row2[4] = {1, 1, 1, 2};
    ASSERT_EQ(set_int("pm_ext_port", 8080, row2), 0);
    ASSERT_EQ(set_text("pm_client", "192.168.1.20", row2), 0);
    // Row 2's external port lands at 0x312402 and its client at 0x312702, each a field base plus
    // the row number.
    EXPECT_EQ(db_int(0x312402), 8080);
    EXPECT_EQ(db_text(0x312702), "192.168.1.20");
    int tr181_row2[4] = {2, 0, 0, 0};
    EXPECT_EQ(get_int("pm_ext_port", tr181_row2), 8080);
    int row1[4] = {1, 1, 1, 1};
    // Row 1 was never set, so it reads 0 for the port and the default TCP for the protocol.
    EXPECT_EQ(get_int("pm_ext_port", row1), 0) << "rows do not share keys";
    EXPECT_EQ(get_text("pm_protocol", row1), "TCP");

    int del = 2;
    // For BOARD_DELETE, n holds the number of the row to remove; the row's keys are removed with
    // it.
    ASSERT_EQ(fn<board_object_fn>("obj_port_mapping")(BOARD_DELETE, &del, row2), 0);
    EXPECT_EQ(list(), (std::vector<int>{1, 3}));
    EXPECT_FALSE(db_has(0x312402));
    EXPECT_FALSE(db_has(0x312702));
    int v = 0;
    EXPECT_EQ(param("pm_ext_port")(BOARD_GET, &v, row2), -1) << "a deleted row reads as a failure";
    EXPECT_EQ(fn<board_object_fn>("obj_port_mapping")(BOARD_DELETE, &del, row2), -1) << "deleted twice";

    // The lowest free number, 2, is handed out again.
    EXPECT_EQ(obj_add(tr098), 2) << "the freed number is used again";
    EXPECT_EQ(get_int("pm_ext_port", row2), 0) << "a new row starts from the defaults";
}

TEST_F(BoardObjects, AFullTableFillsTheArrayAndAddStops)
{
    // The table holds 16 rows, numbered 1 to 16; the 17th add fails, and obj_add turns that into
    // -1.
    for (int i = 1; i <= 16; ++i)
        ASSERT_EQ(obj_add(zero_), i);
    EXPECT_EQ(obj_add(zero_), -1);
    EXPECT_EQ(list().size(), 16u);
}

TEST_F(BoardObjects, FixedTablesListTheirRowsAndRefuseChanges)
{
    struct Case {
        const char *symbol;
        std::vector<int> rows;
    } cases[] = {{"inst_wan_device", {1}}, {"inst_wan_conn_device", {1}}, {"inst_wan_ip_conn", {1}},
                 {"inst_wan_ppp_conn", {1}}, {"inst_lan_device", {1}}, {"inst_wlan", {1, 2}},
                 {"inst_ip_interface", {1, 2}}, {"inst_ipv4_address", {1}}, {"inst_lan_ip_interface", {1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.symbol);
        // ids[2] is a canary: no fixed table lists more than two rows.
        int ids[3] = {0, 0, 555};
        ASSERT_EQ(fn<board_instance_fn>(c.symbol)(ids, zero_), 0);
        EXPECT_EQ(std::vector<int>(ids, ids + c.rows.size()), c.rows);
        EXPECT_EQ(ids[2], 555);
    }
    int n = 0;
    // obj_fixed refuses both add and delete with a non-zero result.
    EXPECT_NE(fn<board_object_fn>("obj_fixed")(BOARD_ADD, &n, zero_), 0);
    n = 1;
    EXPECT_NE(fn<board_object_fn>("obj_fixed")(BOARD_DELETE, &n, zero_), 0);
    int radio3[4] = {1, 3, 0, 0};
    // A set on an instance that does not exist fails as a device failure, -1, not as an invalid
    // value.
    EXPECT_EQ(set_text("wlan_ssid", "x", radio3), -1) << "no third radio";
}

TEST_F(BoardObjects, HostsAreTheDhcpLeases)
{
    // Records of 56 bytes: MAC (16-byte field), address, host name (32).
    auto lease = [](const char *mac, const char *ip, const char *name) {
        std::string rec(56, '\0');
        unsigned v[6];
        sscanf(mac, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        for (int i = 0; i < 6; ++i)
            rec[static_cast<size_t>(i)] = static_cast<char>(v[i]);
        const uint32_t a = inet_addr(ip);
        memcpy(rec.data() + 16, &a, 4);
        memcpy(rec.data() + 20, name, std::min<size_t>(strlen(name), 32));
        return rec;
    };
    // Three records, the middle one all zero. Listing gives hosts 1 and 3, and host 2 reads as a
    // failure.
    write("/var/run/udhcpd.leases", lease("00:11:22:aa:bb:cc", "192.168.1.100", "laptop") +
                                        std::string(56, '\0') +
                                        lease("00:11:22:aa:bb:cd", "192.168.1.101", std::string(40, 'h').c_str()));
    int ids[32] = {};
    ASSERT_EQ(fn<board_instance_fn>("inst_host")(ids, zero_), 0);
    EXPECT_EQ(std::vector<int>(ids, ids + 4), (std::vector<int>{1, 3, 0, 0}));
    EXPECT_EQ(get_int("host_count"), 2);
    int host1[4] = {1, 1, 0, 0}; // LANDevice.1.Hosts.Host.1
    EXPECT_EQ(get_text("host_ip", host1), "192.168.1.100");
    // The MAC reads back in upper case, with colons.
    EXPECT_EQ(get_text("host_mac", host1), "00:11:22:AA:BB:CC");
    EXPECT_EQ(get_text("host_name", host1), "laptop");
    int host3[4] = {3, 0, 0, 0}; // Device.Hosts.Host.3
    EXPECT_EQ(get_text("host_name", host3), std::string(32, 'h')) << "an unterminated name is cut at 32";
    int host2[4] = {2, 0, 0, 0};
    char buf[64];
    EXPECT_EQ(param("host_ip")(BOARD_GET, buf, host2), -1);
}

// ---- tasks --------------------------------------------------------------------------

TEST_F(BoardTest, RebootIsRecordedNotPerformed)
{
    auto taskreb = void_fn("taskreb");
    // Called twice, so the counter at 0x310003 reads 2 and the log line shows the same count.
    ASSERT_EQ(taskreb(), 0);
    ASSERT_EQ(taskreb(), 0);
    EXPECT_EQ(db_int(0x310003), 2);
    EXPECT_EQ(db_text(0x80310000), "reboot");
    EXPECT_NE(file("/var/log/board.log").find("reboot (reboot count 2)"), std::string::npos);
}

TEST_F(BoardTest, FactoryResetRestoresTheLibrarySettings)
{
    int radio1[4] = {1, 1, 0, 0};
    ASSERT_EQ(set_text("wlan_ssid", "MyNet", radio1), 0);
    ASSERT_EQ(set_text("wlan_passphrase", "correct horse", radio1), 0);
    ASSERT_EQ(set_text("tm_ntp_server2", "ntp2.example.net"), 0);
    ASSERT_EQ(set_text("paramkey", "k1"), 0);
    ASSERT_EQ(set_text("ms_url", "http://acs.example.net/"), BOARD_SET_BOOTSTRAP);
    ASSERT_EQ(set_text("ms_cr_username", "cr"), 0);
    ASSERT_EQ(obj_add(), 1);
    ASSERT_EQ(obj_add(), 2);
    // Written straight into the database, the way the factory would, to show that reset keeps it.
    db_put_text(0x310103, "SERIAL-FROM-FACTORY");

    ASSERT_EQ(void_fn("factory_reset")(), 0);
    EXPECT_EQ(get_text("wlan_ssid", radio1), "Quillon-2G");
    EXPECT_FALSE(db_has(0x310c01)) << "passphrase removed";
    EXPECT_EQ(get_text("tm_ntp_server2"), "");
    EXPECT_EQ(get_text("paramkey"), "");
    EXPECT_EQ(get_int("pm_count"), 0);
    EXPECT_FALSE(db_has(0x312001));
    // Kept: the way to the ACS, and the identity the factory wrote.
    EXPECT_EQ(db_text(0x300005), "http://acs.example.net/");
    EXPECT_EQ(db_text(0x300012), "cr");
    EXPECT_EQ(get_text("serial"), "SERIAL-FROM-FACTORY");

    // The reset counter and the last-action key are updated alongside the reset itself.
    EXPECT_EQ(db_int(0x310004), 1);
    EXPECT_EQ(db_text(0x80310000), "factory reset");
    EXPECT_NE(file("/var/log/board.log").find("factory reset (reset count 1)"), std::string::npos);
}

TEST_F(BoardTest, ImagesAreWrittenAtomicallyToTheirFiles)
{
    struct Case {
        const char *symbol;
        const char *path;
    } cases[] = {{"taskwst", "/var/board/config.bin"}, {"taskweb", "/var/board/web.bin"},
                 {"taskfla", "/var/board/flash.bin"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.symbol);
        auto f = fn<board_data_fn>(c.symbol);
        // 70000 bytes, past 65536, with a pattern of wrapping i*7 values so that misplaced bytes
        // would show in the whole-file compare.
        std::string data(70000, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7);
        ASSERT_EQ(f(data.data(), static_cast<int>(data.size())), 0);
        EXPECT_EQ(file(c.path), data);
        std::string small = "second";
        // A shorter second write shows that the file is replaced, not appended to or left with the
        // old tail.
        ASSERT_EQ(f(small.data(), static_cast<int>(small.size())), 0);
        EXPECT_EQ(file(c.path), "second") << "replaced, not appended";
    }
    // One file per image; any extra entry would be a leftover temporary file.
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(root_ + "/var/board")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3u) << "no temporary file left behind";

    // A place that cannot be written fails and leaves the old image whole.
    ASSERT_EQ(chmod((root_ + "/var/board").c_str(), 0500), 0);
    // Root ignores directory permissions, so this part runs only for a non-root user.
    if (geteuid() != 0) {
        char data[] = "third";
        EXPECT_EQ(fn<board_data_fn>("taskfla")(data, 5), -1);
        EXPECT_EQ(file("/var/board/flash.bin"), "second");
    }
    // Write permission is restored so that remove_all can delete the directory.
    ASSERT_EQ(chmod((root_ + "/var/board").c_str(), 0700), 0);
    std::filesystem::remove_all(root_ + "/var/board");
    // A regular file at the directory's path makes creating the image file fail.
    write("/var/board", "a file where the directory belongs");
    char data[] = "fourth";
    EXPECT_EQ(fn<board_data_fn>("taskfla")(data, 6), -1);
}

// Builds a 16-byte header: four magic bytes, then the version and kind, two zero bytes, the
// big-endian payload length and the big-endian CRC, followed by the payload. For a 3-byte payload,
// bytes 8 to 11 are 00 00 00 03.
std::string make_image(int kind, const std::string &payload, int version = 1)
{
    std::string img(16, '\0');
    memcpy(img.data(), "QRIM", 4);
    img[4] = static_cast<char>(version);
    img[5] = static_cast<char>(kind);
    const auto len = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        img[static_cast<size_t>(8 + i)] = static_cast<char>(len >> (24 - 8 * i));
    // Written out here rather than with image_crc so that the format itself is
    // checked: CRC-32 over the first 12 bytes and the payload.
    const uint32_t crc =
        board::crc32(reinterpret_cast<const unsigned char *>(payload.data()), payload.size(),
                     board::crc32(reinterpret_cast<const unsigned char *>(img.data()), 12));
    for (int i = 0; i < 4; ++i)
        img[static_cast<size_t>(12 + i)] = static_cast<char>(crc >> (24 - 8 * i));
    return img + payload;
}

TEST_F(BoardTest, DownparAcceptsOnlyWholeImagesOfTheAnnouncedKind)
{
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(board::crc32(reinterpret_cast<const unsigned char *>("123456789"), 9), 0xCBF43926u);
    const std::string fw = make_image(1, std::string(1000, 'F'));
    std::string corrupt = fw;
    corrupt[500] ^= 1;
    std::string bad_magic = fw;
    bad_magic[0] = 'X';
    std::string bad_len = fw;
    // Byte 11 is the low byte of the length: 1000 is 0x3E8, and 0xE8 ^ 1 = 0xE9 makes the length
    // claim 1001.
    bad_len[11] ^= 1;
    std::string kind_flipped = make_image(3, "cfg");
    // The kind byte is changed after the CRC was computed, so the CRC no longer matches even
    // though kind 2 agrees with the announced web kind.
    kind_flipped[5] = 2; // now claims web content
    struct Case {
        const char *name;
        std::string data;
        int kind; // as the agent passes it: 0 firmware, 1 web, 2 configuration
        // The header's kind byte when the image is accepted, 0 when it is refused.
        int want;
    } cases[] = {
        {"firmware", fw, 0, 1},
        {"web content", make_image(2, "<html></html>"), 1, 2},
        {"configuration", make_image(3, "ms_url=http://x/\n"), 2, 3},
        {"empty payload", make_image(3, ""), 2, 3},
        {"kind differs from the announced one", fw, 1, 0},
        {"unknown kind byte", make_image(4, "x"), 2, 0},
        {"version 2", make_image(1, "x", 2), 0, 0},
        {"payload corrupted", corrupt, 0, 0},
        {"bad magic", bad_magic, 0, 0},
        {"length field wrong", bad_len, 0, 0},
        {"kind byte corrupted", kind_flipped, 1, 0},
        {"truncated", fw.substr(0, fw.size() - 1), 0, 0},
        {"trailing byte", fw + "x", 0, 0},
        {"header only, cut", fw.substr(0, 15), 0, 0},
        {"nothing", "", 0, 0},
    };
    auto downpar = fn<board_parse_fn>("downpar");
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The agent's kind is one less than the header's kind byte; any mismatch, bad field or
        // length that differs from the data gives 0.
        EXPECT_EQ(downpar(c.data.data(), static_cast<int>(c.data.size()), c.kind), c.want);
    }
}

// The image CRC against published CRC-32 values, against a bit-at-a-time
// CRC over lengths and alignments the table-driven code treats apart, taken
// in pieces, and an image whose CRC was written by another program (Python's
// zlib).
TEST(ImageCrc, MatchesTheImageFormatsCrc)
{
    const struct {
        const char *text;
        uint32_t crc;
    } vectors[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(board::crc32(reinterpret_cast<const unsigned char *>(v.text), strlen(v.text)), v.crc);
    }

    // Reference CRC-32, one bit at a time, with the reflected polynomial 0xEDB88320 and all-ones
    // initial and final values.
    auto bitwise = [](const unsigned char *p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    std::vector<unsigned char> data(70000);
    uint32_t x = 12345;
    for (auto &b : data) {
        // A linear congruential generator gives repeatable bytes, taken from the higher bits of
        // each state.
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    for (const size_t offset : {0, 1, 3, 7}) {
        for (const size_t n : {1, 7, 8, 31, 32, 33, 4095, 65536}) {
            SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(n));
            const unsigned char *p = data.data() + offset;
            EXPECT_EQ(board::crc32(p, n), bitwise(p, n));
            // The CRC of the first third is passed as the seed for the rest and must equal the
            // one-pass CRC. For n = 31 that is 10 bytes, then 21.
            EXPECT_EQ(board::crc32(p + n / 3, n - n / 3, board::crc32(p, n / 3)), bitwise(p, n));
        }
    }

    const char *hex = "5152494d01030000000000131a551ec56d735f75726c3d687474703a2f2f6163732f0a";
    std::string img;
    // Each pair of hex digits becomes one byte.
    for (size_t i = 0; hex[i] != '\0'; i += 2)
        img += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    EXPECT_EQ(board::parse_image(reinterpret_cast<const unsigned char *>(img.data()), img.size()),
              board::kImageConfig);
    // The payload starts right after the 16-byte header.
    EXPECT_EQ(img.substr(16), "ms_url=http://acs/\n");
}

TEST_F(BoardTest, FirmwareMustFitTheFlash)
{
    auto downsys = void_fn("downsys");
    // 8 MiB is the result while the capacity key is unset.
    EXPECT_EQ(downsys(), 8 * 1024 * 1024);
    db_put_int(0x310006, 1024);
    EXPECT_EQ(downsys(), 1024);
    std::string fits = make_image(1, std::string(1024 - 16, 'F'));
    // With a capacity of 1024, 16 + 1008 bytes fits exactly, while 16 + 1009 = 1025 is refused;
    // the limit counts the header.
    std::string too_big = make_image(1, std::string(1024 - 15, 'F'));
    auto downpar = fn<board_parse_fn>("downpar");
    EXPECT_EQ(downpar(fits.data(), static_cast<int>(fits.size()), 0), 1);
    EXPECT_EQ(downpar(too_big.data(), static_cast<int>(too_big.size()), 0), 0);
    EXPECT_EQ(void_fn("downkil")(), 0);
}

TEST_F(BoardTest, UploadFilesStayWithinTheBufferAndHoldWholeLines)
{
    for (int i = 0; i < 400; ++i) {
        char buf[64];
        // A zero-length write still logs a line, so 400 calls fill the log well past 10240 bytes.
        ASSERT_EQ(fn<board_data_fn>("taskwst")(buf, 0), 0); // each call logs a line
    }
    ASSERT_EQ(set_text("ms_cr_password", "never-upload-me"), 0);
    ASSERT_EQ(set_text("ms_url", "http://acs.example.net/"), BOARD_SET_BOOTSTRAP);
    ASSERT_EQ(obj_add(), 1);

    for (const char *symbol : {"uplog", "upfig"}) {
        for (int size : {10240, 200, 1}) {
            SCOPED_TRACE(std::string(symbol) + " " + std::to_string(size));
            // Eight 'Z' bytes follow the given size, so a write past the buffer shows as a changed
            // byte.
            std::string buf(static_cast<size_t>(size) + 8, 'Z');
            ASSERT_EQ(fn<board_data_fn>(symbol)(buf.data(), size), 0);
            EXPECT_EQ(buf.substr(static_cast<size_t>(size)), std::string(8, 'Z')) << "written past the buffer";
            const std::string text = buf.c_str();
            // Strictly less than size leaves room for the NUL; with a size of 1 only an empty text
            // fits.
            EXPECT_LT(text.size(), static_cast<size_t>(size));
            if (!text.empty()) {
                EXPECT_EQ(text.back(), '\n') << "a line was cut";
            }
        }
    }
    std::string log(10240, '\0');
    ASSERT_EQ(fn<board_data_fn>("uplog")(log.data(), 10240), 0);
    // Over 9000 of the 10240 bytes used shows that whole lines are packed from the newest end.
    EXPECT_GT(strlen(log.c_str()), 9000u) << "the newest lines fill the buffer";
    EXPECT_NE(std::string(log.c_str()).find("configuration file written"), std::string::npos);

    std::string fig(10240, '\0');
    ASSERT_EQ(fn<board_data_fn>("upfig")(fig.data(), 10240), 0);
    const std::string text = fig.c_str();
    EXPECT_NE(text.find("ms_url=http://acs.example.net/\n"), std::string::npos);
    EXPECT_NE(text.find("pm_protocol.1=TCP\n"), std::string::npos);
    EXPECT_NE(text.find("wlan_ssid.2=Quillon-5G\n"), std::string::npos);
    EXPECT_EQ(text.find("never-upload-me"), std::string::npos);
    // No parameter whose name contains "password" is written at all, not even with an empty value.
    EXPECT_EQ(text.find("password"), std::string::npos);
}

TEST_F(BoardTest, FirewallCommandsRunOnlyInTheirKnownForms)
{
    // A stand-in iptables under the root records its arguments.
    write("/sbin/iptables", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
    ASSERT_EQ(chmod((root_ + "/sbin/iptables").c_str(), 0755), 0);
    auto trcmd = fn<board_text_fn>("trcmd");
    auto run = [&](std::string cmd) { return trcmd(cmd.data()); };

    EXPECT_EQ(run("iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport 7547"), 0);
    EXPECT_EQ(run("iptables -t mangle -P PREROUTING ACCEPT"), 0);
    const std::string calls =
        "-I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport 7547\n-t mangle -P PREROUTING ACCEPT\n";
    // Each run records its arguments without the leading iptables word.
    EXPECT_EQ(file("/sbin/calls"), calls);

    // Refused: appended shell commands, command substitution, a port over 65535, an empty port,
    // other iptables forms, other programs and an empty command.
    for (const char *bad : {
             "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport 7547; touch /tmp/x",
             "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport $(id)",
             "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport 70000",
             "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport ",
             "iptables -F",
             "rm -rf /",
             "",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run(bad), -1);
    }
    EXPECT_EQ(file("/sbin/calls"), calls) << "a refused command ran";

    // A failing firewall fails the command; without one there is nothing to open.
    write("/sbin/iptables", "#!/bin/sh\nexit 1\n");
    // A non-zero exit from iptables makes the command return -1.
    EXPECT_EQ(run("iptables -t mangle -P PREROUTING ACCEPT"), -1);
    std::filesystem::remove(root_ + "/sbin/iptables");
    // With no iptables under the root, the command succeeds with nothing run.
    EXPECT_EQ(run("iptables -t mangle -P PREROUTING ACCEPT"), 0);
}

} // namespace
