/*
 * Tests the session table against a real configuration database created in a fresh temporary
 * directory for each test. SetUp points ROUTER_ROOT at that directory, and TearDown removes it.
 * The tests cover init's conditional reset, taking and reusing slots, a session beyond the 64
 * slots, the 16-byte interface match and the IPv4 text parser. They read back raw keys so that
 * they check what is stored, not only what the functions return.
 */
#include "session_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cfgdb.h"

namespace {

// Each test runs over its own database below its own ROUTER_ROOT.
class SessionTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX with a unique name, so parallel test runs do not share a
        // database.
        char tmpl[] = "/tmp/pptplog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/var/run");
        // ROUTER_ROOT is set before open_cfgdb is called.
        setenv("ROUTER_ROOT", root_.c_str(), 1);
        handle_ = open_cfgdb(nullptr, 0);
        ASSERT_GT(handle_, 0);
    }

    void TearDown() override
    {
        close_cfgdb(handle_);
        unsetenv("ROUTER_ROOT");
        std::filesystem::remove_all(root_);
    }

    int32_t u32(unsigned int key)
    {
        // The sentinel makes a failed read show up as a wrong value instead of a plausible 0.
        int32_t v = 0x5a5a5a5a;
        EXPECT_EQ(read_cfgdb(handle_, key, &v, sizeof v, 0), 4) << std::hex << key;
        return v;
    }

    std::string text(unsigned int key)
    {
        char buf[300];
        // The 300-byte buffer is larger than the 256-byte user field, so a stored name is never
        // cut by the test.
        EXPECT_GE(read_cfgdb(handle_, key, buf, sizeof buf, CDB_R_ZSTR), 0) << std::hex << key;
        return buf;
    }

    void expect_free(int slot)
    {
        EXPECT_EQ(text(kKeySlotUser + slot), "") << slot;
        EXPECT_EQ(u32(kKeySlotOrigIp + slot), 0) << slot;
        EXPECT_EQ(u32(kKeySlotVirtIp + slot), 0) << slot;
        // An int32_t of -1 has the same bits as kFreeCallId (0xffffffff).
        EXPECT_EQ(u32(kKeySlotPeerCid + slot), -1) << slot;
        EXPECT_EQ(text(kKeySlotIfname + slot), "") << slot;
    }

    static PptpSession session(const char *user, const char *link, uint32_t cid)
    {
        PptpSession s{};
        std::strcpy(s.user, user);
        std::strcpy(s.ifname, link);
        s.original_ip = pptp_ip_from_text("198.51.100.7");
        s.virtual_ip = pptp_ip_from_text("10.0.0.2");
        s.peer_cid = cid;
        return s;
    }

    std::string root_;
    int handle_ = -1;
};

TEST_F(SessionTable, InitResetsEverySlotOnlyWhenCountIsZero)
{
    const char junk[] = "stale";
    // Stale data is placed in the first, a middle and the last slot.
    for (int slot : {0, 17, 63}) {
        write_cfgdb(handle_, kKeySlotUser + slot, junk, sizeof junk, 0);
        int32_t cid = 5;
        write_cfgdb(handle_, kKeySlotPeerCid + slot, &cid, 4, 0);
    }
    int32_t count = 2;
    write_cfgdb(handle_, kKeySessionCount, &count, 4, 0);
    // With a count of 2, init must leave the stale data in place.
    EXPECT_EQ(pptp_table_init(handle_), 0);
    EXPECT_EQ(text(kKeySlotUser + 17), "stale");

    count = 0;
    write_cfgdb(handle_, kKeySessionCount, &count, 4, 0);
    EXPECT_EQ(pptp_table_init(handle_), 1);
    for (int slot = 0; slot < kPptpSlots; ++slot)
        expect_free(slot);
    EXPECT_EQ(u32(kKeySessionCount), 0);
    // Nothing beyond the 64 slots.
    int32_t v;
    // The key one past slot 63 is absent, which shows init writes exactly 64 slots.
    EXPECT_EQ(read_cfgdb(handle_, kKeySlotPeerCid + kPptpSlots, &v, 4, 0), CDB_RC_NOID);
}

TEST_F(SessionTable, MissingCountIsZero)
{
    // In a new database the count is missing, so init resets the table.
    EXPECT_EQ(pptp_table_init(handle_), 1);
    expect_free(0);
}

TEST_F(SessionTable, UpTakesFirstFreeSlotAndDownFreesIt)
{
    ASSERT_EQ(pptp_table_init(handle_), 1);
    PptpSession a = session("alice", "ppp0", 0x1a);
    PptpSession b = session("bob", "ppp1", 0x1b);
    EXPECT_EQ(pptp_table_up(handle_, &a), 0);
    EXPECT_EQ(pptp_table_up(handle_, &b), 1);
    EXPECT_EQ(u32(kKeySessionCount), 2);
    EXPECT_EQ(u32(kKeySessionRecorded), 1);
    EXPECT_EQ(text(kKeySlotUser + 1), "bob");
    EXPECT_EQ(text(kKeySlotIfname + 1), "ppp1");
    EXPECT_EQ(u32(kKeySlotPeerCid + 1), 0x1b);
    // Network order means the stored bytes follow the dotted text: 198, 51, 100, 7.
    const unsigned char orig[4] = {198, 51, 100, 7};
    uint32_t ip = 0;
    read_cfgdb(handle_, kKeySlotOrigIp + 1, &ip, 4, 0);
    EXPECT_EQ(std::memcmp(&ip, orig, 4), 0);

    // Freeing slot 0 while slot 1 is still taken makes carol's session land in slot 0 rather than
    // slot 2.
    EXPECT_EQ(pptp_table_down(handle_, "ppp0"), 0);
    expect_free(0);
    EXPECT_EQ(u32(kKeySessionCount), 1);
    PptpSession c = session("carol", "ppp2", 0x1c);
    EXPECT_EQ(pptp_table_up(handle_, &c), 0);
    EXPECT_EQ(text(kKeySlotUser + 0), "carol");
}

TEST_F(SessionTable, SixtyFifthSessionIsCountedNotRecorded)
{
    ASSERT_EQ(pptp_table_init(handle_), 1);
    for (int i = 0; i < kPptpSlots; ++i) {
        std::string link = "ppp" + std::to_string(i);
        PptpSession s = session("user", link.c_str(), static_cast<uint32_t>(i));
        ASSERT_EQ(pptp_table_up(handle_, &s), i);
    }
    PptpSession extra = session("late", "ppp64", 64);
    // The 65th session gets no slot, yet the count still rises to 65.
    EXPECT_EQ(pptp_table_up(handle_, &extra), -1);
    EXPECT_EQ(u32(kKeySessionCount), 65);
    // Its ip-down finds no slot but still lowers the count.
    EXPECT_EQ(pptp_table_down(handle_, "ppp64"), -1);
    EXPECT_EQ(u32(kKeySessionCount), 64);
    // The overflow leaves the last recorded slot untouched.
    EXPECT_EQ(text(kKeySlotUser + 63), "user");
}

TEST_F(SessionTable, DownMatchesTheFirstSixteenBytesOfTheName)
{
    ASSERT_EQ(pptp_table_init(handle_), 1);
    PptpSession s = session("u", "abcdefghijklmnopXYZ", 1);
    ASSERT_EQ(pptp_table_up(handle_, &s), 0);
    // This name differs from the stored one at the 16th byte ('q' against 'p'), so no slot
    // matches.
    EXPECT_EQ(pptp_table_down(handle_, "abcdefghijklmnoq"), -1);
    // The first 16 bytes are equal, so the slot matches despite the different tails.
    EXPECT_EQ(pptp_table_down(handle_, "abcdefghijklmnopQQ"), 0);
    expect_free(0);
}

TEST(PptpIp, OnlyDottedIpv4Text)
{
    struct Case {
        const char *text;
        uint32_t ip; // host order
    } cases[] = {
        {"192.168.1.1", 0xc0a80101}, {"0.0.0.0", 0},   {"255.255.255.255", 0xffffffff},
        {"1.2.3", 0},               {"", 0},          {"300.1.1.1", 0},
        {"1.2.3.4 ", 0},            {"vpn.example", 0}, {"::1", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ntohl(pptp_ip_from_text(c.text)), c.ip) << c.text;
    // A null text is refused without calling inet_pton.
    EXPECT_EQ(pptp_ip_from_text(nullptr), 0u);
}

} // namespace
