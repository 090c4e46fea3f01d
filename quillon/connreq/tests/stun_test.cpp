// STUN messages and UDP connection requests.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "agent_conf.h"
#include "cfgdb.h"
#include "crypto.h"
#include "fixed_str.h"
#include "logger.h"
#include "stun_client.h"
#include "test_dirs.h"
#include "udp.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char *kUser = "acs-cr";
constexpr const char *kPassword = "Cr-Pw-7";

std::string hex_of(const unsigned char *p, size_t n)
{
    std::string s(2 * n, '\0');
    hex_lower(p, n, s.data());
    return s;
}

std::string sign(const std::string &ts, const std::string &id, const std::string &un, const std::string &cn,
                 const char *password = kPassword)
{
    const std::string text = ts + id + un + cn;
    unsigned char mac[20];
    hmac_sha1(text.data(), text.size(), password, strlen(password), mac);
    return hex_of(mac, sizeof mac);
}

std::string request(const std::string &ts, const std::string &id, const std::string &un = kUser,
                    const std::string &cn = "XTGU5nl7", const std::string &sig = "")
{
    return "GET http://10.0.0.1:50001?ts=" + ts + "&id=" + id + "&un=" + un + "&cn=" + cn +
           "&sig=" + (sig.empty() ? sign(ts, id, un, cn) : sig) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

class UdpRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        udp_last_ts[0] = '\0';
        udp_last_id = 0;
    }
    int take(const std::string &d) { return accept_udp_request(d.data(), d.size(), kUser, kPassword); }
};

TEST_F(UdpRequest, AcceptsExactlyFreshSignedRequests)
{
    ASSERT_EQ(take(request("1700000010", "5")), 0);
    EXPECT_STREQ(udp_last_ts, "1700000010");
    EXPECT_EQ(udp_last_id, 5);

    struct {
        const char *what;
        std::string datagram;
        int rc;
    } const cases[] = {
        {"repeated datagram", request("1700000010", "5"), -1},
        {"older timestamp", request("1700000009", "6"), -1},
        {"shorter decimal timestamp is older", request("999999999", "6"), -1},
        {"id with a letter", request("1700000011", "6a"), -1},
        {"wrong username", request("1700000011", "6", "other"), -1},
        {"wrong signature", request("1700000011", "6", kUser, "c", sign("1700000011", "6", kUser, "d")), -1},
        {"wrong password", request("1700000011", "6", kUser, "c", sign("1700000011", "6", kUser, "c", "x")), -1},
        {"short signature", request("1700000011", "6", kUser, "c", sign("1700000011", "6", kUser, "c").substr(2)),
         -1},
        {"parameters in another order",
         "GET /?id=6&ts=1700000011&un=acs-cr&cn=c&sig=" + sign("1700000011", "6", kUser, "c") + " HTTP/1.1", -1},
        {"POST", "POST /?ts=1700000011&id=6&un=acs-cr&cn=c&sig=" + sign("1700000011", "6", kUser, "c"), -1},
        {"empty first line", "\r\nGET /", -1},
        {"ts beyond 19 characters", request("17000000110000000000", "6"), -1},
        {"id beyond 11 digits", request("1700000011", "123456789012"), -1},
        {"path of 200 characters", request("1700000011", "6", kUser, std::string(150, 'c')), -1},
        // Only now a fresh one: nothing above changed the replay state.
        {"same timestamp, new id", request("1700000010", "6"), 0},
        {"upper-case signature", [] {
             std::string s = sign("1700000012", "7", kUser, "c");
             for (char &ch : s)
                 ch = static_cast<char>(toupper(ch));
             return request("1700000012", "7", kUser, "c", s);
         }(), 0},
        {"reused id after another", request("1700000013", "7"), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(c.datagram), c.rc) << c.what;
    EXPECT_STREQ(udp_last_ts, "1700000012");
    EXPECT_EQ(udp_last_id, 7);
}

// The signed text joins ts and id without a separator: a captured request
// cut anew keeps its signature.
TEST_F(UdpRequest, ReshapedReplayIsRefusedAndLeavesTheStateAlone)
{
    ASSERT_EQ(take(request("1700000000", "4711")), 0);
    const std::string sig = sign("1700000000", "4711", kUser, "XTGU5nl7");
    struct {
        const char *ts, *id;
    } const reshaped[] = {
        {"17000000004", "711"}, {"170000000047", "11"}, {"1700000000471", "1"}, {"17000000004711", ""},
        {"170000000", "04711"}, {"17000000", "004711"},
    };
    for (const auto &r : reshaped) {
        ASSERT_EQ(sign(r.ts, r.id, kUser, "XTGU5nl7"), sig);
        EXPECT_EQ(take(request(r.ts, r.id, kUser, "XTGU5nl7", sig)), -1) << r.ts << " " << r.id;
        EXPECT_STREQ(udp_last_ts, "1700000000");
        EXPECT_EQ(udp_last_id, 4711);
    }
    EXPECT_EQ(take(request("1700000001", "4712")), 0);
    EXPECT_STREQ(udp_last_ts, "1700000001");
}

TEST_F(UdpRequest, OnlyCanonicalDecimalsAreTaken)
{
    struct {
        const char *text;
        long long value; // for at most 10 digits; -1: refused
    } const decimals[] = {
        {"0", 0},      {"7", 7},     {"1700000000", 1700000000}, {"9999999999", 9999999999LL},
        {"4294967295", 4294967295LL}, {"17000000004", -1}, {"01", -1}, {"00", -1}, {"0170000000", -1},
        {"", -1},      {"+1", -1},   {"-1", -1},  {" 1", -1}, {"1 ", -1}, {"1e3", -1}, {"0x10", -1},
    };
    for (const auto &d : decimals)
        EXPECT_EQ(canonical_decimal(d.text, 10), d.value) << '"' << d.text << '"';
    EXPECT_EQ(canonical_decimal("123", 2), -1);

    struct {
        const char *ts, *id;
        int rc;
    } const requests[] = {
        {"0170000000", "5", -1}, {"17000000000", "5", -1}, {"1700000000", "05", -1}, {"1700000000", "00", -1},
        {"1700000000", "4294967296", -1}, {"1700000000", "+5", -1}, {"1700000000", "0", -1},
        {"1700000000", "4294967295", 0}, {"1700000001", "5", 0},
    };
    for (const auto &r : requests) {
        EXPECT_EQ(take(request(r.ts, r.id)), r.rc) << r.ts << " " << r.id;
    }
}

TEST(UdpTimestamp, CanonicalDecimalsCompareAsNumbers)
{
    struct {
        const char *ts, *last;
        int later;
    } const cases[] = {
        {"10", "9", 1}, {"9", "10", 0}, {"10", "10", 1}, {"1", "", 1}, {"1700000000", "999999999", 1},
        {"1700000001", "1700000000", 1}, {"1699999999", "1700000000", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ts_not_older(c.ts, c.last), c.later) << c.ts << " after " << c.last;
}

// ---- STUN ---------------------------------------------------------------

void put16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

// A message of type with the transaction ID of st and these attributes
// (type, value).
Bytes message(unsigned type, const unsigned char *id, const std::vector<std::pair<unsigned, Bytes>> &attrs)
{
    Bytes b;
    put16(b, type);
    put16(b, 0);
    b.insert(b.end(), id, id + STUN_ID_SIZE);
    for (const auto &a : attrs) {
        put16(b, a.first);
        put16(b, static_cast<unsigned>(a.second.size()));
        b.insert(b.end(), a.second.begin(), a.second.end());
    }
    b[2] = static_cast<unsigned char>((b.size() - 20) >> 8);
    b[3] = static_cast<unsigned char>(b.size() - 20);
    return b;
}

Bytes ipv4(const char *ip, unsigned port, unsigned family = 1)
{
    Bytes v{0, static_cast<unsigned char>(family)};
    put16(v, port);
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    const auto *p = reinterpret_cast<const unsigned char *>(&a.s_addr);
    v.insert(v.end(), p, p + 4);
    return v;
}

Bytes error_code(int cls, int number)
{
    return Bytes{0, 0, static_cast<unsigned char>(cls), static_cast<unsigned char>(number), 'E', 'r', 'r', ' '};
}

// Appends MESSAGE-INTEGRITY keyed with password over the message as it is.
Bytes with_integrity(Bytes b, const char *password)
{
    const size_t len = b.size() - 20 + 24;
    b[2] = static_cast<unsigned char>(len >> 8);
    b[3] = static_cast<unsigned char>(len);
    unsigned char mac[20];
    hmac_sha1(b.data(), b.size(), password, strlen(password), mac);
    put16(b, STUN_MESSAGE_INTEGRITY);
    put16(b, 20);
    b.insert(b.end(), mac, mac + 20);
    return b;
}

StunConf conf_with(const char *user, const char *password)
{
    StunConf c;
    default_stun_conf(&c);
    strcpy(c.username, user);
    strcpy(c.password, password);
    return c;
}

unsigned get16(const unsigned char *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

TEST(StunRequest, LayoutFollowsTheFlags)
{
    struct {
        const char *what;
        const char *user, *password;
        int change, integrity;
        std::vector<unsigned> types;
    } const cases[] = {
        {"plain, no username", "", "", 0, 0, {STUN_CONNECTION_REQUEST_BINDING}},
        {"binding change", "", "", 1, 0, {STUN_CONNECTION_REQUEST_BINDING, STUN_BINDING_CHANGE}},
        {"username", "user", "pass", 0, 0, {STUN_CONNECTION_REQUEST_BINDING, STUN_USERNAME}},
        {"username not a multiple of 4", "usr", "pass", 0, 1, {STUN_CONNECTION_REQUEST_BINDING}},
        {"integrity", "user", "pass", 1, 1,
         {STUN_CONNECTION_REQUEST_BINDING, STUN_BINDING_CHANGE, STUN_USERNAME, STUN_MESSAGE_INTEGRITY}},
        {"password not a multiple of 4", "user", "passw", 0, 1, {STUN_CONNECTION_REQUEST_BINDING, STUN_USERNAME}},
    };
    for (const auto &c : cases) {
        StunState st;
        init_stun_state(&st);
        st.binding_change = c.change;
        st.use_integrity = c.integrity;
        const StunConf conf = conf_with(c.user, c.password);
        unsigned char out[512];
        const int len = build_binding_request(&st, &conf, out, sizeof out);
        ASSERT_GT(len, 20) << c.what;
        EXPECT_EQ(get16(out), STUN_BINDING_REQUEST);
        EXPECT_EQ(get16(out + 2), static_cast<unsigned>(len - 20)) << c.what;
        EXPECT_EQ(memcmp(out + 4, st.last_id, 16), 0);
        std::vector<unsigned> types;
        for (int at = 20; at + 4 <= len;) {
            const unsigned type = get16(out + at);
            const unsigned n = get16(out + at + 2);
            types.push_back(type);
            const std::string value(reinterpret_cast<char *>(out + at + 4), n);
            if (type == STUN_CONNECTION_REQUEST_BINDING) {
                EXPECT_EQ(value, "dslforum.org/TR-111 ");
            }
            if (type == STUN_USERNAME) {
                EXPECT_EQ(value, c.user);
            }
            if (type == STUN_MESSAGE_INTEGRITY) {
                EXPECT_EQ(at + 24, len);
                unsigned char mac[20];
                hmac_sha1(out, static_cast<size_t>(at), c.password, strlen(c.password), mac);
                EXPECT_EQ(memcmp(mac, out + at + 4, 20), 0) << c.what;
            }
            at += 4 + static_cast<int>(n);
        }
        EXPECT_EQ(types, c.types) << c.what;
    }
}

TEST(StunRequest, TransactionIdsAreFresh)
{
    StunState st;
    init_stun_state(&st);
    const StunConf conf = conf_with("", "");
    unsigned char a[512], b[512];
    ASSERT_GT(build_binding_request(&st, &conf, a, sizeof a), 0);
    ASSERT_GT(build_binding_request(&st, &conf, b, sizeof b), 0);
    EXPECT_NE(memcmp(a + 4, b + 4, 16), 0);
}

TEST(StunParse, ResponsesAndErrors)
{
    const unsigned char id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes mapped = ipv4("192.0.2.7", 40000);
    const Bytes mi(20, 0);
    struct {
        const char *what;
        Bytes msg;
        int rc;
    } const cases[] = {
        {"response", message(STUN_BINDING_RESPONSE, id, {{STUN_MAPPED_ADDRESS, mapped},
                                                          {STUN_SOURCE_ADDRESS, ipv4("192.0.2.1", 3478)},
                                                          {STUN_CHANGED_ADDRESS, ipv4("192.0.2.2", 3479)}}), 0},
        {"optional attribute skipped", message(STUN_BINDING_RESPONSE, id, {{0x8020, Bytes(8, 0)},
                                                                            {STUN_MAPPED_ADDRESS, mapped}}), 0},
        {"unknown required attribute", message(STUN_BINDING_RESPONSE, id, {{0x0021, Bytes(8, 0)}}), -1},
        {"stund's answer: USERNAME echoed, XOR-MAPPED-ADDRESS",
         message(STUN_BINDING_RESPONSE, id, {{STUN_MAPPED_ADDRESS, mapped}, {STUN_USERNAME, Bytes(8, 'u')},
                                             {0x0020, Bytes(8, 0)}, {0x8022, Bytes(16, 'v')}}), 0},
        {"IPv6 family", message(STUN_BINDING_RESPONSE, id, {{STUN_MAPPED_ADDRESS, ipv4("192.0.2.7", 1, 2)}}), -1},
        {"address of 12 bytes", message(STUN_BINDING_RESPONSE, id, {{STUN_MAPPED_ADDRESS, Bytes(12, 0)}}), -1},
        {"integrity last", message(STUN_BINDING_RESPONSE, id, {{STUN_MAPPED_ADDRESS, mapped},
                                                                {STUN_MESSAGE_INTEGRITY, mi}}), 0},
        {"integrity not last", message(STUN_BINDING_RESPONSE, id, {{STUN_MESSAGE_INTEGRITY, mi},
                                                                    {STUN_MAPPED_ADDRESS, mapped}}), -1},
        {"empty attribute", message(STUN_BINDING_RESPONSE, id, {{0x8020, Bytes{}}}), -1},
        {"odd attribute length", message(STUN_BINDING_RESPONSE, id, {{0x8020, Bytes(5, 0)}}), -1},
        {"error 401", message(STUN_BINDING_ERROR, id, {{STUN_ERROR_CODE, error_code(4, 1)}}), 0},
        {"error with unknown attributes", message(STUN_BINDING_ERROR, id, {{STUN_ERROR_CODE, error_code(4, 20)},
                                                                            {STUN_UNKNOWN_ATTRIBUTES, Bytes(4, 0)}}),
         0},
        {"error code not starting with zeros", message(STUN_BINDING_ERROR, id, {{STUN_ERROR_CODE, {1, 0, 4, 1}}}),
         -1},
        {"too many unknown attributes", message(STUN_BINDING_ERROR, id, {{STUN_UNKNOWN_ATTRIBUTES, Bytes(44, 0)}}),
         -1},
        {"request type", message(STUN_BINDING_REQUEST, id, {}), -1},
        {"header only", message(STUN_BINDING_RESPONSE, id, {}), 0},
        {"19 bytes", Bytes(19, 0), -1},
    };
    for (const auto &c : cases) {
        StunMsg m;
        EXPECT_EQ(parse_stun_msg(c.msg.data(), c.msg.size(), &m), c.rc) << c.what;
    }
    // A length that lies, either way.
    Bytes lying = message(STUN_BINDING_RESPONSE, id, {{STUN_MAPPED_ADDRESS, mapped}});
    StunMsg m;
    lying[3] = static_cast<unsigned char>(lying[3] + 4);
    EXPECT_EQ(parse_stun_msg(lying.data(), lying.size(), &m), -1);
    lying[3] = static_cast<unsigned char>(lying[3] - 8);
    EXPECT_EQ(parse_stun_msg(lying.data(), lying.size(), &m), -1);

    const Bytes ok = message(STUN_BINDING_RESPONSE, id, {{STUN_MAPPED_ADDRESS, mapped}});
    ASSERT_EQ(parse_msg(ok.data(), ok.size(), &m), 0);
    EXPECT_EQ(m.mapped.present, 1);
    EXPECT_EQ(m.mapped.port, 40000);
    EXPECT_EQ(m.mapped.addr, 0xC0000207u);
    EXPECT_EQ(memcmp(m.id, id, 16), 0);
}

TEST(StunBackoff, DoublesUpToOneHour)
{
    struct {
        int first, failures, seconds;
    } const cases[] = {
        {30, 1, 30},      {30, 2, 60},      {30, 7, 1920}, {30, 8, 3600}, {30, 1000, 3600},
        {2, 3, 8},        {100000, 1, 3600}, {0, 5, 0},     {-5, 2, 0},   {1800, 2, 3600},
        {INT_MAX, 40, 3600},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stun_backoff(c.first, c.failures), c.seconds) << c.first << " x" << c.failures;
}

TEST(StunHandle, ErrorAnswersIdsAndIntegrity)
{
    StunState st;
    init_stun_state(&st);
    const StunConf conf = conf_with("user", "pass");
    unsigned char req[512];
    ASSERT_GT(build_binding_request(&st, &conf, req, sizeof req), 0);
    sockaddr_in local{};
    struct {
        const char *what;
        int cls, number, rc, integrity_after;
    } const errors[] = {
        {"420 unknown attribute", 4, 20, 1, 0}, {"400 bad request", 4, 0, -1, 0}, {"600 global", 6, 0, 1, 0},
        {"500 server error", 5, 0, 1, 0},       {"401 unauthorized", 4, 1, 1, 1},
        {"432 missing username", 4, 32, 1, 1},
    };
    for (const auto &c : errors) {
        const Bytes b = message(STUN_BINDING_ERROR, st.last_id, {{STUN_ERROR_CODE, error_code(c.cls, c.number)}});
        StunMsg m;
        ASSERT_EQ(parse_msg(b.data(), b.size(), &m), 0) << c.what;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(handle_stun_response(&st, &m, b.data(), b.size(), &local, &conf), c.rc) << c.what;
        // A server error lengthens the pause before the next request, which
        // the caller spends reading the socket.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.what;
        EXPECT_EQ(st.server_busy, c.cls == 5 ? 1 : 0) << c.what;
        st.server_busy = 0;
        EXPECT_EQ(st.use_integrity, c.integrity_after) << c.what;
    }
    // Integrity is now required of every response.
    const Bytes plain = message(STUN_BINDING_RESPONSE, st.last_id, {{STUN_MAPPED_ADDRESS, ipv4("192.0.2.7", 1)}});
    const Bytes wrong_key = with_integrity(plain, "nope");
    const unsigned char other_id[16] = {};
    const Bytes other = message(STUN_BINDING_ERROR, other_id, {{STUN_ERROR_CODE, error_code(4, 20)}});
    for (const Bytes *b : {&plain, &wrong_key, &other}) {
        StunMsg m;
        ASSERT_EQ(parse_msg(b->data(), b->size(), &m), 0);
        EXPECT_EQ(handle_stun_response(&st, &m, b->data(), b->size(), &local, &conf), -1);
    }
    const Bytes right = with_integrity(plain, "pass");
    EXPECT_EQ(check_HMAC_from_server(right.data(), right.size(), "pass"), 0);
    EXPECT_EQ(check_HMAC_from_server(wrong_key.data(), wrong_key.size(), "pass"), -1);
}

// stun.conf and the database under a temporary ROUTER_ROOT; set_stun_value
// runs on the test's thread (no parameter tree: its value-change check
// fails after the values are stored).
class StunStore : public ::testing::Test {
protected:
    TempRoot root;

    void SetUp() override
    {
        def_level = 0;
        (void)copy_field(stun_conf_path, sizeof stun_conf_path, root.file("stun.conf").c_str());
        StunConf c;
        default_stun_conf(&c);
        c.min_notify_interval = 0;
        strcpy(c.password, "file-pw!");
        ASSERT_EQ(write_stun_conf_file(&c), 0);
    }

    static void put(unsigned int key, const void *value, int size)
    {
        const int h = open_cfgdb(nullptr, 0);
        ASSERT_GT(h, 0);
        ASSERT_GE(write_cfgdb(h, key, value, size, CDB_W_ZERO), 0);
        close_cfgdb(h);
    }

    // The key's value as text, or "(none)" when it does not exist.
    static std::string get(unsigned int key)
    {
        char buf[300] = "";
        const int h = open_cfgdb(nullptr, 0);
        const int rc = read_cfgdb(h, key, buf, sizeof buf - 1, CDB_R_NONE);
        close_cfgdb(h);
        return rc < 0 ? "(none)" : std::string(buf, static_cast<size_t>(rc));
    }

    static StunAddr public_address(uint16_t port) { return StunAddr{1, port, 0xC0000207u}; }
};

TEST_F(StunStore, BindingUpdateWritesOnlyItsOwnKeys)
{
    const char acs_password[] = "set-by-acs";
    const uint16_t disabled = 0;
    put(CDBID_STUN_PASSWORD, acs_password, sizeof acs_password);
    put(CDBID_STUN_ENABLE, &disabled, 2);
    StunConf conf;
    ASSERT_EQ(get_stun_conf(&conf), 0);
    const StunAddr mapped = public_address(40000);
    (void)set_stun_value(&mapped, &conf, 1);

    EXPECT_EQ(get(CDBID_UDP_CONN_REQ_ADDR), std::string("192.0.2.7:40000", 16));
    const uint16_t detected = 1; // 2 bytes in host order
    EXPECT_EQ(get(CDBID_NAT_DETECTED), std::string(reinterpret_cast<const char *>(&detected), 2));
    EXPECT_EQ(get(CDBID_STUN_PASSWORD), std::string(acs_password, sizeof acs_password));
    EXPECT_EQ(get(CDBID_STUN_ENABLE), std::string(2, '\0'));
    for (unsigned int key : {CDBID_STUN_USERNAME, CDBID_STUN_KEEP_ALIVE_MAX, CDBID_STUN_KEEP_ALIVE_PERIOD,
                             CDBID_STUN_NOTIFY_LIMIT, CDBID_STUN_SERVER, CDBID_STUN_PORT})
        EXPECT_EQ(get(key), "(none)") << std::hex << key;
    StunConf file;
    ASSERT_EQ(read_stun_conf_file(&file), 0);
    EXPECT_STREQ(file.udp_conn_req_addr, "192.0.2.7:40000");
    EXPECT_EQ(file.nat_detected, 1);
    EXPECT_STREQ(file.password, "file-pw!");
    EXPECT_EQ(file.enable, 1);
}

// A setting the ACS writes while the client stores one binding after the
// other is never put back to what the client read before.
TEST_F(StunStore, SettingsWrittenDuringBindingUpdatesSurvive)
{
    std::atomic<bool> stop{false};
    int reverted = 0;
    std::string last;
    std::thread acs([&] {
        for (int i = 0; !stop; ++i) {
            if (i > 0 && get(CDBID_STUN_PASSWORD) != last)
                ++reverted;
            const std::string pw = "pw-" + std::to_string(i);
            put(CDBID_STUN_PASSWORD, pw.c_str(), static_cast<int>(pw.size() + 1));
            last = std::string(pw.c_str(), pw.size() + 1);
        }
    });
    StunConf conf;
    ASSERT_EQ(get_stun_conf(&conf), 0);
    for (int i = 0; i < 100; ++i) {
        const StunAddr mapped = public_address(static_cast<uint16_t>(40000 + i));
        (void)set_stun_value(&mapped, &conf, 1);
    }
    stop = true;
    acs.join();
    EXPECT_EQ(reverted, 0);
    EXPECT_EQ(get(CDBID_STUN_PASSWORD), last);
}

// A report inside the notification limit waits for its time without
// holding up the caller.
TEST_F(StunStore, HeldBackReportDoesNotWait)
{
    const int limit = 5;
    put(CDBID_STUN_NOTIFY_LIMIT, &limit, 4);
    StunConf conf;
    ASSERT_EQ(get_stun_conf(&conf), 0);
    const StunAddr first = public_address(40000);
    (void)set_stun_value(&first, &conf, 1);
    const StunAddr second = public_address(40001);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(set_stun_value(&second, &conf, 1), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    const int wait = stun_report_wait();
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, limit * 1000);
    EXPECT_EQ(send_due_stun_report(), 0); // not due yet: nothing sent
    EXPECT_GT(stun_report_wait(), 0);
    EXPECT_EQ(get(CDBID_UDP_CONN_REQ_ADDR), std::string("192.0.2.7:40001", 16)); // stored at once
}

} // namespace
