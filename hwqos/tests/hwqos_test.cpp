// Command texts in, exact switch register accesses out: the command core
// against the recording fake switch.
#include "fake_switch.h"
#include "hwqos_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Comparable copy of SwitchOp, so whole access sequences can be compared with EXPECT_EQ; the
// defaulted == compares kind, reg and value.
struct Op {
    char kind;
    unsigned reg;
    unsigned value;
    bool operator==(const Op &) const = default;
};

// Lets gtest print a mismatching access as its kind, register and 8-digit value.
std::ostream &operator<<(std::ostream &os, const Op &op)
{
    char text[32];
    std::snprintf(text, sizeof text, "%c %03x %08x", op.kind, op.reg, op.value);
    return os << text;
}

using Ops = std::vector<Op>;
using Words = std::array<unsigned, 5>;

Op W(unsigned reg, unsigned value) { return {'W', reg, value}; }
Op R(unsigned reg, unsigned value) { return {'R', reg, value}; }

// Concatenates two expected sequences in order; a is taken by value, so neither operand is
// changed.
Ops operator+(Ops a, const Ops &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One ACL entry through the engine: data words 0x404-0x414, then the operation
// register 0x400 for the rule, mask and result tables.
Ops acl(unsigned entry, const Words &pat, const Words &mask, const Words &result)
{
    // Three passes, with t = 0, 1, 2 for pattern, mask and result. Each pass makes five data
    // writes, then the operation write with bit 31 set, t in bits 8-9 and the entry below them;
    // entry 5 with t = 2 gives 0x80000205. Every entry costs 18 writes, which is why tests check
    // sizes of 18, 20 or 36.
    Ops ops;
    const Words *tables[] = {&pat, &mask, &result};
    for (unsigned t = 0; t < 3; t++) {
        for (unsigned i = 0; i < 5; i++)
            ops.push_back(W(0x404 + 4 * i, (*tables[t])[i]));
        ops.push_back(W(0x400, 0x80000000u | t << 8 | entry));
    }
    return ops;
}

// DELETE writes an entry as all-zero pattern, mask and result.
Ops cleared(unsigned entry) { return acl(entry, {}, {}, {}); }

// Result words that every DROP case below expects.
const Words kDrop = {0, 0, 0x1c0, 0, 0};

const HwqosState &S() { return *hwqos_state(); }

// Everything a command may change but its text, to show that a rejected one
// changed nothing.
struct Tables {
    // Copies the whole core state at construction, so a Tables taken after a command can be
    // compared with one taken before it.
    HwqosState s = S();
    // buf is zeroed in the copy because even a rejected command can rewrite the text; the
    // remaining fields show whether any table changed.
    Tables() { std::memset(s.buf, 0, sizeof s.buf); }
    bool operator==(const Tables &o) const { return std::memcmp(&s, &o.s, sizeof s) == 0; }
};

class Hwqos : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Core and fake switch both go back to their load state; tests that loop over cases call
        // SetUp again for each case for the same reason.
        hwqos_reset();
        fake_switch_reset();
    }

    // Writes cmd as one write of the proc file would; returns the switch accesses.
    Ops run(const std::string &cmd)
    {
        // Only this command's accesses are kept; register values from earlier commands remain,
        // which the RATE set-up relies on.
        fake_switch_clear_log();
        // The full string length is the write length, so the trailing newline each command carries
        // counts, as in a proc write.
        rc = hwqos_command(cmd.data(), cmd.size());
        // An overflowed record would hide accesses, so it fails the test.
        EXPECT_FALSE(fake_switch_overflowed());
        const SwitchOp *ops = fake_switch_ops();
        Ops out;
        for (unsigned i = 0; i < fake_switch_count(); i++)
            out.push_back({ops[i].kind, ops[i].reg, ops[i].value});
        return out;
    }

    void ok(const std::string &cmd)
    {
        run(cmd);
        // A fatal assertion inside a helper returns only from the helper; the calling test carries
        // on.
        ASSERT_EQ(rc, 0) << cmd;
    }

    int rc = 0;
};

// ---- RATE --------------------------------------------------------------

TEST_F(Hwqos, RateSetsUpOnceThenOnlyThePortLimits)
{
    // Ports 1 to 5 at a stride of 0x20 (port 0 is at 0x890, see the next test). The WAN port 5
    // gets its own third word: its low bits carry 2048 / 32 = 0x40, while the other ports carry
    // 10240 / 32 = 0x140.
    const Ops ports = {
        W(0x8cc, 0xa), W(0x8c8, 0x70), W(0x8b0, 0x18438140),
        W(0x8ec, 0xa), W(0x8e8, 0x70), W(0x8d0, 0x18438140),
        W(0x90c, 0xa), W(0x908, 0x70), W(0x8f0, 0x18438140),
        W(0x92c, 0xa), W(0x928, 0x70), W(0x910, 0x18438140),
        W(0x94c, 0xa), W(0x948, 0x70), W(0x930, 0x7fff0040),
    };
    // A read-modify-write of 0x30 (0x80 at reset becomes 0x82), then fixed writes; this runs
    // before the port writes only when the settings change.
    const Ops setup = {
        R(0x30, 0x80), W(0x30, 0x82), W(0x9f0, 0), W(0x9f4, 0xffffffff),
        W(0x664, 0x00070018), W(0x670, 0x00070018), W(0x67c, 0x00070018),
        W(0x688, 0x00070018), W(0x694, 0x00070018), W(0x6a0, 0x00070018),
        W(0x810, 0x54332101), W(0x814, 0x33221101), W(0x830, 0x40841041),
        W(0x834, 0x40041041), W(0x838, 0x40041041), W(0x83c, 0x40041041),
        W(0x840, 0x40041041), W(0x844, 0x40041041), W(0x848, 0x40041041),
    };
    // The settings differ from the all-zero load values, so set-up runs: 19 + 15 = 34 accesses.
    EXPECT_EQ(run("RATE,10240,2048,1\n"), setup + ports);
    EXPECT_EQ(S().wan_idx, 5);
    // The same three values again give only the 15 port writes.
    EXPECT_EQ(run("RATE,10240,2048,1\n"), ports);
    // buf keeps only the text before the first comma once parsing is done.
    EXPECT_STREQ(S().buf, "RATE");

    // A new WAN type alone sets up again (0x30 still has the bit set last time).
    Ops again = run("RATE,10240,2048,2\n");
    ASSERT_EQ(again.size(), setup.size() + ports.size());
    // The bit is already set, so the read returns 0x82 and the same value is written back.
    EXPECT_EQ(again[0], R(0x30, 0x82));
    EXPECT_EQ(again[1], W(0x30, 0x82));
    EXPECT_EQ(S().wantype, 2);
}

TEST_F(Hwqos, LargeRatesAreClampedToTheRateField)
{
    // (download or upload in kbit/s, field value): 32 kbit/s per unit, 15 bits.
    const std::pair<unsigned, unsigned> cases[] = {
        {1048544, 0x7fff}, {1048575, 0x7fff}, {1048576, 0x7fff}, {2097152, 0x7fff}, {10000000, 0x7fff},
        {1048512, 0x7ffe},
    };
    // Every case starts from the load state, so set-up always runs: ops[21] is the first port's
    // third word and ops[33] is the WAN's.
    for (const auto &[rate, field] : cases) {
        SetUp();
        const std::string r = std::to_string(rate);
        Ops ops = run("RATE," + r + "," + r + ",1\n");
        ASSERT_EQ(ops.size(), 34u) << rate;
        // 1048512 / 32 = 32766 = 0x7ffe and 1048544 / 32 = 32767 exactly; 1048576 / 32 = 32768 no
        // longer fits in 15 bits and becomes 0x7fff.
        EXPECT_EQ(ops[21], W(0x8b0, 0x18438000 | field)) << rate;
        EXPECT_EQ(ops[33], W(0x930, 0x7fff0000 | field)) << rate;
    }
}

TEST_F(Hwqos, RateBeforeAnySetupLimitsPortZeroAsTheWan)
{
    // All-zero settings equal the values at load: no set-up, wan_idx stays 0.
    Ops ops = run("RATE,0,0,0\n");
    // Without set-up only the 15 port writes remain; with wan_idx 0 the last group is port 0 at
    // 0x8ac-0x890, and a rate of 0 leaves the field empty (0x7fff0000).
    ASSERT_EQ(ops.size(), 15u);
    EXPECT_EQ(ops[12], W(0x8ac, 0xa));
    EXPECT_EQ(ops[14], W(0x890, 0x7fff0000));
}

// ---- ADD: match types, classes and actions --------------------------------

struct MatchCase {
    const char *cmd; // rule 5, DROP
    Words pat;
    Words mask;
};

TEST_F(Hwqos, MatchTypesBuildTheirPatternInEitherClassColumn)
{
    const MatchCase cases[] = {
        {"ADD,IP,192.168.1.2,DROP,,1,5,0,255.255.255.255,0",
         {0, 0xc0a80102, 0, 0, 0x7f}, {0, 0xffffffff, 0, 0x30000, 0xc2}},
        {"ADD,IP,192.168.1.2,DROP,,3,5,0,255.255.255.255,0",
         {0xc0a80102, 0, 0, 0, 0x7f}, {0xffffffff, 0, 0, 0x30000, 0xc2}},
        {"ADD,IP,192.168.1.2,DROP,,4,5,1,255.255.255.0,0",
         {0xc0a80102, 0, 6, 0, 0x7f}, {0xffffff00, 0, 0xff, 0x30000, 0xc2}},
        {"ADD,IP,10.0.0.1,DROP,,0,5,2,255.0.0.0,0",
         {0, 0x0a000001, 17, 0, 0x7f}, {0, 0xff000000, 0xff, 0x30000, 0xc2}},
        {"ADD,IP,10.0.0.1,DROP,,0,5,0x3,255.0.0.0,0",
         {0, 0x0a000001, 1, 0, 0x7f}, {0, 0xff000000, 0xff, 0x30000, 0xc2}},
        {"ADD,IP,10.0.0.1,DROP,,0,5,a,255.0.0.0,0",
         {0, 0x0a000001, 0, 0, 0x7f}, {0, 0xff000000, 0, 0x30000, 0xc2}},
        {"ADD,TCPPORT,80,DROP,,0,5,0,0,0",
         {0, 0, 6, 80, 0x7f}, {0, 0, 0xff, 0x3ffff, 0xc2}},
        {"ADD,TCPPORT,80,DROP,,3,5,0,0,0",
         {0, 0, 0x00500006, 0, 0x7f}, {0, 0, 0xffff00ff, 0x30000, 0xc2}},
        {"ADD,UDPPORT,53,DROP,,0,5,0,0,5353",
         {0, 0, 17, 5353, 0x7f}, {0, 0, 0xff, 0x3ffff, 0xc2}},
        {"ADD,UDPPORT,53,DROP,,4,5,0,0,0",
         {0, 0, 0x00350011, 0, 0x7f}, {0, 0, 0xffff00ff, 0x30000, 0xc2}},
        {"ADD,DSCP,AF41,DROP,,0,5,0,0,0",
         {0, 0, 34 << 10, 0, 0x7f}, {0, 0, 0xff00, 0x30000, 0xc2}},
        {"ADD,TOS,46,DROP,,3,5,0,0,0",
         {0, 0, 46 << 10, 0, 0x7f}, {0, 0, 0xff00, 0x30000, 0xc2}},
        {"ADD,PHY,3,DROP,,0,5,0,0,0",
         {0, 0, 0, 0, 0x08}, {0, 0, 0, 0x30000, 0xc2}},
        {"ADD,MAC,00:1A:2B:3C:4D:5E,DROP,,0,5,0,0,0",
         {0x2b3c4d5e, 0x001a, 0, 0, 0x7f}, {0xffffffff, 0x0000ffff, 0, 0, 0xc9}},
        {"ADD,MAC,00:1A:2B:3C:4D:5E,DROP,,3,5,0,0,0",
         {0, 0x4d5e0000, 0x001a2b3c, 0, 0x7f}, {0, 0xffff0000, 0xffffffff, 0, 0xc9}},
        {"ADD,VID,100,DROP,,0,5,0,0,0",
         {0, 0, 0, 100, 0x7f}, {0, 0, 0, 0x0fff, 0xc9}},
        {"ADD,VLANPRI,5,DROP,,0,5,0,0,0",
         {0, 0, 0, 0xa000, 0x7f}, {0, 0, 0, 0xe000, 0xc9}},
        {"ADD,ETHERTYPE,86DD,DROP,,0,5,0,0,0",
         {0, 0, 0, 0x86dd0000, 0x7f}, {0, 0, 0, 0xffff0000, 0xc9}},
    };
    // Class 0 or 1 puts the IPv4 address in word 1, and class 3 or 4 puts it in word 0. Protocol
    // fields 1, 2 and 0x3 give 6, 17 and 1 with mask 0xff, while 0 and a leave the protocol
    // unmatched. With class 0, a non-zero last field replaces the port (53 becomes 5353).
    for (const auto &c : cases) {
        SetUp();
        EXPECT_EQ(run(std::string(c.cmd) + "\n"), acl(5, c.pat, c.mask, kDrop)) << c.cmd;
        EXPECT_EQ(rc, 0) << c.cmd;
    }
}

TEST_F(Hwqos, DscpNames)
{
    const std::pair<const char *, unsigned> cases[] = {
        {"EF", 46},   {"CS1", 8},   {"CS4", 32},  {"CS7", 56},  {"AF11", 10}, {"AF12", 12},
        {"AF13", 14}, {"AF21", 18}, {"AF22", 20}, {"AF23", 22}, {"AF31", 26}, {"AF32", 28},
        {"AF33", 30}, {"AF41", 34}, {"AF42", 36}, {"AF43", 38}, {"CS0", 0},   {"CS8", 0},
        {"AF14", 0},  {"AF4", 0},   {"AF5", 46},  {"BE", 46},   {"", 46},     {"ef", 46},
    };
    // Only pattern word 2 (ops[2], register 0x40c) is checked, holding the DSCP value shifted left
    // by 10. Names outside the table fall to 0 (CS8, AF14, AF4) or 46 (AF5, BE, the empty name).
    for (const auto &[name, dscp] : cases) {
        SetUp();
        Ops ops = run(std::string("ADD,DSCP,") + name + ",DROP,,0,5,0,0,0\n");
        ASSERT_EQ(ops.size(), 18u) << name;
        EXPECT_EQ(ops[2], W(0x40c, dscp << 10)) << name;
    }
}

TEST_F(Hwqos, TypesThatDoNotUseProtocolOrPortIgnoreThoseFields)
{
    // (command with the fields empty or odd, the same with them given as 0)
    const std::pair<const char *, const char *> cases[] = {
        {"ADD,MAC,00:1A:2B:3C:4D:5E,DROP,,0,5,,,", "ADD,MAC,00:1A:2B:3C:4D:5E,DROP,,0,5,0,0,0"},
        {"ADD,MAC,00:1A:2B:3C:4D:5E,PRI,3,3,5,,,", "ADD,MAC,00:1A:2B:3C:4D:5E,PRI,3,3,5,0,0,0"},
        {"ADD,DSCP,AF41,DROP,,0,5,,,", "ADD,DSCP,AF41,DROP,,0,5,0,0,0"},
        {"ADD,TOS,46,DROP,,0,5,tcp,,any", "ADD,TOS,46,DROP,,0,5,0,0,0"},
        {"ADD,PHY,3,DROP,,0,5,,,", "ADD,PHY,3,DROP,,0,5,0,0,0"},
        {"ADD,VID,100,DROP,,0,5,,,", "ADD,VID,100,DROP,,0,5,0,0,0"},
        {"ADD,VLANPRI,5,DROP,,0,5,,,", "ADD,VLANPRI,5,DROP,,0,5,0,0,0"},
        {"ADD,ETHERTYPE,86DD,DROP,,0,5,,,", "ADD,ETHERTYPE,86DD,DROP,,0,5,0,0,0"},
        {"ADD,IP,10.0.0.1,DROP,,0,5,1,255.0.0.0,", "ADD,IP,10.0.0.1,DROP,,0,5,1,255.0.0.0,0"},
        {"ADD,TCPPORT,80,DROP,,0,5,,,0", "ADD,TCPPORT,80,DROP,,0,5,0,0,0"},
        {"ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,5,VID,100,,,", "ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,5,VID,100,0,0,0"},
        {"ADDAND,DSCP,EF,DROP,,0,5,UDPPORT,53,,,5353", "ADDAND,DSCP,EF,DROP,,0,5,UDPPORT,53,0,0,5353"},
    };
    // Each pair runs twice from the load state. The form with empty or odd fields must give
    // exactly the 18 writes of the form with zeros, so these types do not read those fields.
    for (const auto &[odd, plain] : cases) {
        SetUp();
        const Ops expected = run(std::string(plain) + "\n");
        ASSERT_EQ(rc, 0) << plain;
        ASSERT_EQ(expected.size(), 18u) << plain;
        SetUp();
        EXPECT_EQ(run(std::string(odd) + "\n"), expected) << odd;
        EXPECT_EQ(rc, 0) << odd;
    }
}

TEST_F(Hwqos, ActionsGiveTheirResultWords)
{
    const std::string ip = "ADD,IP,192.168.1.2,";
    const std::string tail = ",1,5,0,255.255.255.255,0\n";
    const Words pat = {0, 0xc0a80102, 0, 0, 0x7f};
    const Words mask = {0, 0xffffffff, 0, 0x30000, 0xc2};
    // The number after each action lands in the result word as listed: PRI 0 and 7 both give
    // 0x10000000, and a number after DROP changes nothing.
    const std::pair<const char *, Words> cases[] = {
        {"DROP,7", kDrop},
        {"PRI,3", {0, 0x1a000000, 0, 0, 0}},
        {"PRI,0", {0, 0x10000000, 0, 0, 0}},
        {"PRI,1", {0, 0x1e000000, 0, 0, 0}},
        {"PRI,7", {0, 0x10000000, 0, 0, 0}},
        {"MARKING,184", {0, 0x6e, 0, 0, 0}},
    };
    for (const auto &[action, result] : cases) {
        SetUp();
        EXPECT_EQ(run(ip + action + tail), acl(5, pat, mask, result)) << action;
    }

    // TAG sets the tag register first and matches on port 0 only.
    SetUp();
    // TAG replaces the last pattern word with 0x01 and writes 0x20d0 to the tag register before
    // the entry; 100 = 0x64 shows up in result word 0 as 0x00640000.
    Words tagged = pat;
    tagged[4] = 0x01;
    EXPECT_EQ(run(ip + "TAG,100" + tail),
              (Ops{W(0x44c, 0x20d0)}) + acl(5, tagged, mask, {0x00640000, 0xe0001000, 0, 0, 0}));
}

TEST_F(Hwqos, TakenEntryFallsBackToTheLowestFreeOne)
{
    // Rule 5 takes entry 5; the next command's rule 0 takes entry 0.
    ok("ADD,IP,192.168.1.2,DROP,,1,5,0,255.255.255.255,0\n");
    ok("ADD,IP,192.168.1.2,DROP,,1,0,0,255.255.255.255,0\n");
    // 133 wants entry 5 (taken), 0 is taken too: entry 1, in slot 3 of record 5.
    EXPECT_EQ(run("ADD,IP,192.168.1.3,PRI,3,1,133,0,255.255.255.255,0\n"),
              acl(1, {0, 0xc0a80103, 0, 0, 0x7f}, {0, 0xffffffff, 0, 0x30000, 0xc2},
                  {0, 0x1a000000, 0, 0, 0}));
    // Records hold entry + 1: rule 5's entry 5 is stored as 6 in slot 1, and rule 133's entry 1 as
    // 2 in slot 3, both in record 133 - 128 = 5.
    EXPECT_EQ(S().rule[5].entry[0], 6);
    EXPECT_EQ(S().rule[5].entry[2], 2);
    EXPECT_STREQ(S().buf, "ADD");
}

// ---- ADDAND ---------------------------------------------------------------

TEST_F(Hwqos, AddAndChainsMacAndIpv4PartsOverTwoEntries)
{
    // The IPv4 part goes to the requested entry 5 and the MAC part to the next one, 6, both with
    // DROP; their last mask words (0x02, 0x89) differ from those of single-entry rules (0xc2,
    // 0xc9).
    EXPECT_EQ(run("ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,5,IP,10.0.0.1,0,255.255.255.255,0\n"),
              acl(5, {0, 0x0a000001, 0, 0, 0x7f}, {0, 0xffffffff, 0, 0x30000, 0x02}, kDrop) +
                  acl(6, {0x2b3c4d5e, 0x001a, 0, 0, 0x7f}, {0xffffffff, 0xffff, 0, 0, 0x89}, kDrop));
    EXPECT_EQ(S().rule[5].entry[0], 6);
    EXPECT_EQ(S().rule[5].entry[1], 7);

    // Entry 127 has no entry after it: the second one is the lowest free.
    Ops ops = run("ADDAND,VID,7,DROP,,0,127,TOS,8,0,0,0\n");
    // Two entries make 36 writes; ops[5] and ops[23] are the first operation writes of each entry,
    // naming entries 0x7f and 0.
    ASSERT_EQ(ops.size(), 36u);
    EXPECT_EQ(ops[5], W(0x400, 0x8000007f));
    EXPECT_EQ(ops[23], W(0x400, 0x80000000));
    EXPECT_EQ(S().rule[127].entry[1], 1);
}

TEST_F(Hwqos, AddAndMergesCriteriaOfOneKind)
{
    // These pairs share one entry: IP with TCPPORT fills words 1-3, and MAC with VID fills words
    // 0, 1 and 3.
    EXPECT_EQ(run("ADDAND,IP,10.0.0.1,PRI,3,0,5,TCPPORT,80,1,255.255.255.255,0\n"),
              acl(5, {0, 0x0a000001, 6, 80, 0x7f}, {0, 0xffffffff, 0xff, 0x3ffff, 0xc2},
                  {0, 0x1a000000, 0, 0, 0}));
    EXPECT_EQ(run("ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,6,VID,100,0,0,0\n"),
              acl(6, {0x2b3c4d5e, 0x001a, 0, 100, 0x7f}, {0xffffffff, 0xffff, 0, 0xfff, 0xc9}, kDrop));
}

// ---- rate limiters ------------------------------------------------------

TEST_F(Hwqos, MaxrTakesTheFirstFreeLimiterAndDeleteFreesIt)
{
    const std::string head = "ADD,IP,192.168.1.2,";
    auto tail = [](int n) { return ",1," + std::to_string(n) + ",0,255.255.255.255,0\n"; };
    const Words pat = {0, 0xc0a80102, 0, 0, 0x7f};
    const Words mask = {0, 0xffffffff, 0, 0x30000, 0xc2};

    // A limiter pair is written before the entry: limiter k goes to 0xa00 + 8k, and the result
    // gets 0x4000 | k << 9. 1000 kbit/s gives (8000 + 500) / 32 = 265 = 0x109, and BC 2048 gives
    // (16384 + 1024) / 32 = 544 = 0x220.
    EXPECT_EQ(run(head + "MAXR,1000" + tail(5)),
              (Ops{W(0xa00, 0x00038109), W(0xa04, 0x00840000)}) + acl(5, pat, mask, {0, 0, 0x4000, 0, 0}));
    EXPECT_EQ(run(head + "BC,2048" + tail(6)),
              (Ops{W(0xa08, 0x00038220), W(0xa0c, 0x00840000)}) + acl(6, pat, mask, {0, 0, 0x4200, 0, 0}));
    // DELETE frees limiter 0 without writing the limiter registers.
    EXPECT_EQ(run("DELETE,5\n"), cleared(5));
    // 1 kbit/s gives (8 + 0) / 32 = 0 and reuses the freed limiter 0. The next rule then gets
    // limiter 2 at 0xa10, because the stored value 0x00038000 is non-zero.
    EXPECT_EQ(run(head + "MAXR,1" + tail(7)),
              (Ops{W(0xa00, 0x00038000), W(0xa04, 0x00840000)}) + acl(7, pat, mask, {0, 0, 0x4000, 0, 0}));
    // A rate that rounds down to 0 still keeps its limiter taken.
    EXPECT_EQ(run(head + "MAXR,3" + tail(8)),
              (Ops{W(0xa10, 0x00038000), W(0xa14, 0x00840000)}) + acl(8, pat, mask, {0, 0, 0x4400, 0, 0}));
}

TEST_F(Hwqos, LargeLimiterRatesAreClampedToTheRateField)
{
    // (rate in kbit/s, limiter value): (r * 8 + r / 2) / 32, at most 15 bits.
    const std::pair<unsigned, unsigned> cases[] = {
        {123361, 0x7fff}, {123362, 0x7fff}, {1000000, 0x7fff}, {10000000, 0x7fff}, {123357, 0x7ffe},
    };
    for (const auto &[rate, value] : cases) {
        SetUp();
        Ops ops = run("ADD,PHY,1,MAXR," + std::to_string(rate) + ",0,5,0,0,0\n");
        // 20 = two limiter writes + 18 for the entry; (123361 * 8 + 61680) / 32 = 32767 = 0x7fff
        // and (123357 * 8 + 61678) / 32 = 32766 = 0x7ffe.
        ASSERT_EQ(ops.size(), 20u) << rate;
        EXPECT_EQ(ops[0], W(0xa00, 0x00038000 | value)) << rate;
        // The table keeps the full register value, not just the rate field.
        EXPECT_EQ(S().rate_in_use[0], 0x00038000 | value) << rate;
    }
}

TEST_F(Hwqos, RulesNAndNPlus128KeepALimiterEach)
{
    ok("ADD,IP,10.0.0.1,MAXR,100,0,5,0,255.255.255.255,0\n");
    ok("ADD,IP,10.0.0.2,MAXR,200,0,133,0,255.255.255.255,0\n");
    // Rules 5 and 133 share record 5 but hold limiters 0 and 1, in rate[0] and rate[1].
    EXPECT_NE(S().rate_in_use[0], 0u);
    EXPECT_NE(S().rate_in_use[1], 0u);
    ok("DELETE,5\n");
    EXPECT_EQ(S().rate_in_use[0], 0u);
    EXPECT_EQ(S().rate_in_use[1], 0u);
}

TEST_F(Hwqos, AllLimitersTakenProgramsTheEntryWithoutALimit)
{
    const Words pat = {0, 0x0a000001, 0, 0, 0x7f};
    const Words mask = {0, 0xffffffff, 0, 0x30000, 0xc2};
    // Rules 0-31 take all 32 limiters.
    for (int n = 0; n < 32; n++)
        ok("ADD,IP,10.0.0.1,MAXR,100,0," + std::to_string(n) + ",0,255.255.255.255,0\n");
    // (action, entry): the second rule 40 takes the lowest free entry.
    const std::pair<const char *, unsigned> cases[] = {{"BC", 40}, {"MAXR", 32}};
    for (const auto &[action, entry] : cases) {
        // Without a free limiter the entry is still written, with an all-zero result; rc stays 0
        // and rate[0] records no limiter.
        EXPECT_EQ(run(std::string("ADD,IP,10.0.0.1,") + action + ",100,0,40,0,255.255.255.255,0\n"),
                  acl(entry, pat, mask, {}))
            << action;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(S().rule[40].rate[0], 0);
    }

    // A limiter freed by DELETE is taken by the next rate rule.
    ok("DELETE,5\n");
    // Limiter 5 is the one freed: 0xa00 + 8 * 5 = 0xa28 and 0x4000 | 5 << 9 = 0x4a00; 100 kbit/s
    // gives (800 + 50) / 32 = 26 = 0x1a.
    EXPECT_EQ(run("ADD,IP,10.0.0.1,MAXR,100,0,41,0,255.255.255.255,0\n"),
              (Ops{W(0xa28, 0x0003801a), W(0xa2c, 0x00840000)}) + acl(41, pat, mask, {0, 0, 0x4a00, 0, 0}));
}

TEST_F(Hwqos, AllEntriesTakenRejectsTheRule)
{
    // Rules 0-127 take all 128 entries.
    for (int n = 0; n < 128; n++)
        ok("ADD,PHY,1,DROP,,0," + std::to_string(n) + ",0,0,0\n");
    Tables before;
    // Rule 200 (record 72) finds no free entry: no write, rc -1 and no table change.
    EXPECT_EQ(run("ADD,PHY,1,DROP,,0,200,0,0,0\n"), Ops{});
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Tables{}, before);

    // One entry free: enough for a rule, not for a chained one.
    ok("DELETE,3\n");
    Tables one_free;
    // A chained rule needs two entries, so the single free one is left untouched.
    EXPECT_EQ(run("ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,131,IP,10.0.0.1,0,255.0.0.0,0\n"), Ops{});
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Tables{}, one_free);
    EXPECT_EQ(run("ADD,PHY,2,DROP,,0,131,0,0,0\n").size(), 18u);
    // Rule 131 takes the freed entry 3, stored as 4 in slot 3 of record 3.
    EXPECT_EQ(S().rule[3].entry[2], 4);
}

// ---- DELETE, unknown and repeated rules -----------------------------------

TEST_F(Hwqos, DeleteClearsEveryEntryOfTheRecord)
{
    ok("ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,5,IP,10.0.0.1,0,255.255.255.255,0\n");
    ok("ADD,PHY,1,DROP,,0,133,0,0,0\n"); // entry 0
    // Entries come out in ascending order, not in the order they were added; entry 0 came from
    // rule 133, added last.
    EXPECT_EQ(run("DELETE,5\n"), cleared(0) + cleared(5) + cleared(6));
    EXPECT_FALSE(S().rule[5].in_use);
    // DELETE of an empty record writes nothing and still returns 0.
    EXPECT_EQ(run("DELETE,5\n"), Ops{});
    EXPECT_EQ(rc, 0);
    for (int e = 0; e < HWQOS_ENTRIES; e++)
        EXPECT_EQ(S().rule_in_use[e], 0) << e;
}

TEST_F(Hwqos, Delete99ClearsRules0To64Only)
{
    for (int n : {0, 64, 65, 99})
        ok("ADD,PHY,1,DROP,,0," + std::to_string(n) + ",0,0,0\n");
    // Only the entries of rules 0 and 64 are cleared; rule 99 itself, and rule 65, stay taken.
    EXPECT_EQ(run("DELETE,99\n"), cleared(0) + cleared(64));
    EXPECT_EQ(S().rule_in_use[65], 1);
    EXPECT_EQ(S().rule_in_use[99], 1);
}

TEST_F(Hwqos, UnknownTypeOrActionReservesEntriesUntilDelete)
{
    for (const char *cmd : {"ADD,FOO,1,DROP,,0,5,0,0,0\n", "ADD,IP,1.2.3.4,JUMP,x,0,5,0,255.0.0.0,0\n",
                            "ADD,FOO,1,MAXR,100,0,5,0,0,0\n"}) {
        SetUp();
        // Nothing is written and rc is 0, yet entry 5 stays reserved and no limiter is taken, even
        // for MAXR; DELETE then clears the reserved entry with 18 writes.
        EXPECT_EQ(run(cmd), Ops{}) << cmd;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(S().rule_in_use[5], 1) << cmd;
        EXPECT_EQ(S().rate_in_use[0], 0u) << cmd;
        EXPECT_EQ(run("DELETE,5\n"), cleared(5)) << cmd;
    }
}

TEST_F(Hwqos, UnknownCommandIsIgnored)
{
    Tables before;
    // No table changes, but buf still takes the text up to the first comma.
    EXPECT_EQ(run("HELLO WORLD,1\n"), Ops{});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Tables{}, before);
    EXPECT_STREQ(S().buf, "HELLO WORLD");
}

TEST_F(Hwqos, AddingARuleNumberAgainKeepsTheEarlierRule)
{
    // Snapshot of the load state, compared with the state after the final DELETE.
    const Tables empty;
    const Words mask = {0, 0xffffffff, 0, 0x30000, 0xc2};
    ok("ADD,IP,10.0.0.1,MAXR,1000,0,5,0,255.255.255.255,0\n");
    // Entry 5 and limiter 0 stay programmed; the new rule takes entry 0 and limiter 1.
    EXPECT_EQ(run("ADD,IP,10.0.0.2,MAXR,2048,0,5,0,255.255.255.255,0\n"),
              (Ops{W(0xa08, 0x00038220), W(0xa0c, 0x00840000)}) +
                  acl(0, {0, 0x0a000002, 0, 0, 0x7f}, mask, {0, 0, 0x4200, 0, 0}));
    EXPECT_EQ(S().rule_in_use[5], 1);
    EXPECT_NE(S().rate_in_use[0], 0u);
    // Record 5 now names entry 0 (stored as 1) and limiter 1 (stored as 2); entry 5 and limiter 0
    // stay owned through entry_owner and limiter_owner.
    EXPECT_EQ(S().rule[5].entry[0], 1);
    EXPECT_EQ(S().rule[5].rate[0], 2);
    // A third, chained, and one under 133 that shares the record.
    ok("ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,5,IP,10.0.0.3,0,255.255.255.255,0\n"); // entries 1 and 2
    ok("ADD,PHY,1,DROP,,0,133,0,0,0\n");                                             // entry 3
    // Each ADD under the number overwrites the record's slots; rate[0] is 0 because DROP takes no
    // limiter.
    EXPECT_EQ(S().rule[5].entry[0], 2);
    EXPECT_EQ(S().rule[5].entry[1], 3);
    EXPECT_EQ(S().rule[5].rate[0], 0);
    EXPECT_EQ(S().rule[5].entry[2], 4);

    // DELETE clears every rule added under the number and frees both limiters.
    EXPECT_EQ(run("DELETE,5\n"), cleared(0) + cleared(1) + cleared(2) + cleared(3) + cleared(5));
    EXPECT_EQ(Tables{}, empty);
}

// ---- malformed input ----------------------------------------------------------

TEST_F(Hwqos, MalformedCommandsTouchNothing)
{
    // The cases cover trailing spaces, extra newlines, rule numbers outside 0-255 for ADD and
    // 0-127 for DELETE, and values just past each range: TOS 64, PHY 8, VID 4096, VLANPRI 8, PRI
    // 8, MARKING 256 and TAG 4096.
    const char *cases[] = {
        "RATE\n", "RATE,10240\n", "RATE,10240,2048\n", "RATE,10240,2048,\n", "RATE,abc,2048,1\n",
        "RATE,10240,-5,1\n", "RATE,10240,2048,1x\n", "RATE,99999999999,2048,1\n", "RATE, 1,2,1\n",
        "DELETE\n", "DELETE,\n", "DELETE,x\n", "DELETE,128\n", "DELETE,255\n", "DELETE,-1\n",
        "DELETE,5 \n", "DELETE,5\n\n",
        "ADD\n", "ADD,IP,192.168.1.2,DROP,,1,9,0,255.255.255.255\n",
        "ADD,IP,192.168.1.2,DROP,,1,9\n",
        "ADD,IP,300.1.1.1,DROP,,1,9,0,255.255.255.255,0\n",
        "ADD,IP,1.2.3,DROP,,1,9,0,255.255.255.255,0\n",
        "ADD,IP,1.2.3.4.5,DROP,,1,9,0,255.255.255.255,0\n",
        "ADD,IP,1..3.4,DROP,,1,9,0,255.255.255.255,0\n",
        "ADD,IP,1.2.3.4,DROP,,1,9,0,255.255.255.256,0\n",
        "ADD,IP,1.2.3.4,DROP,,1,9,0,,0\n",
        "ADD,IP,1.2.3.4,DROP,,1,256,0,255.0.0.0,0\n",
        "ADD,IP,1.2.3.4,DROP,,1,-1,0,255.0.0.0,0\n",
        "ADD,IP,1.2.3.4,DROP,,1,,0,255.0.0.0,0\n",
        "ADD,IP,1.2.3.4,DROP,,x,9,0,255.0.0.0,0\n",
        "ADD,IP,1.2.3.4,DROP,,1,9,zz,255.0.0.0,0\n",
        "ADD,IP,1.2.3.4,DROP,,1,9,,255.0.0.0,0\n",
        "ADD,TCPPORT,80,DROP,,1,9,0,0,65536\n", "ADD,TCPPORT,80,DROP,,1,9,0,0,x\n",
        "ADD,UDPPORT,53,DROP,,1,9,0,0,\n", "ADDAND,DSCP,EF,DROP,,0,9,TCPPORT,80,0,0,\n",
        "ADDAND,DSCP,EF,DROP,,0,9,IP,10.0.0.1,,255.0.0.0,0\n",
        "ADD,MAC,00:1A:2B:3C:4D:5G,DROP,,0,9,0,0,0\n",
        "ADD,MAC,00:1A:2B:3C:4D,DROP,,0,9,0,0,0\n",
        "ADD,MAC,001A2B3C4D5E,DROP,,0,9,0,0,0\n",
        "ADD,MAC,00:1A:2B:3C:4D:5E:,DROP,,0,9,0,0,0\n",
        "ADD,TCPPORT,http,DROP,,0,9,0,0,0\n", "ADD,UDPPORT,65536,DROP,,0,9,0,0,0\n",
        "ADD,TOS,64,DROP,,0,9,0,0,0\n", "ADD,PHY,8,DROP,,0,9,0,0,0\n",
        "ADD,VID,4096,DROP,,0,9,0,0,0\n", "ADD,VLANPRI,8,DROP,,0,9,0,0,0\n",
        "ADD,ETHERTYPE,800,DROP,,0,9,0,0,0\n", "ADD,ETHERTYPE,08000,DROP,,0,9,0,0,0\n",
        "ADD,ETHERTYPE,08G0,DROP,,0,9,0,0,0\n",
        "ADD,PHY,1,PRI,8,0,9,0,0,0\n", "ADD,PHY,1,PRI,,0,9,0,0,0\n",
        "ADD,PHY,1,MARKING,256,0,9,0,0,0\n", "ADD,PHY,1,TAG,4096,0,9,0,0,0\n",
        "ADD,PHY,1,MAXR,x,0,9,0,0,0\n", "ADD,PHY,1,BC,,0,9,0,0,0\n",
        "ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,9,IP,10.0.0.1,0,255.255.255.255\n",
        "ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,9,IP,10.0.0.256,0,255.255.255.255,0\n",
        "ADDAND,MAC,00:1A:2B:3C:4D:5E,DROP,,0,9,0,255.255.255.255,0\n",
    };
    // RATE settings, a limiter rule 9 and rule 137 in the same record give a rejected command
    // something it could disturb.
    ok("RATE,10240,2048,1\n");
    ok("ADD,IP,10.0.0.1,MAXR,100,0,9,0,255.255.255.255,0\n");
    ok("ADD,PHY,1,DROP,,0,137,0,0,0\n");
    for (const char *cmd : cases) {
        Tables before;
        EXPECT_EQ(run(cmd), Ops{}) << cmd;
        EXPECT_EQ(rc, -1) << cmd;
        EXPECT_EQ(Tables{}, before) << cmd;
    }
}

TEST_F(Hwqos, WriteLengthLimits)
{
    // buf now holds DELETE, so a rejected length shows up as buf left unchanged.
    ok("DELETE,1\n");
    // 0 and 1 are under the 2-byte minimum; 1024 and 5000 are over HWQOS_CMD_MAX (1023).
    for (size_t len : {size_t{0}, size_t{1}, size_t{1024}, size_t{5000}}) {
        std::string text = "RATE,10240,2048," + std::string(5000, '0');
        Tables before;
        fake_switch_clear_log();
        // Called directly so the length can differ from the text; the text is at least 5000 bytes
        // long, enough for every length tried.
        EXPECT_EQ(hwqos_command(text.data(), len), -1) << len;
        EXPECT_EQ(fake_switch_count(), 0u) << len;
        EXPECT_EQ(Tables{}, before) << len;
        EXPECT_STREQ(S().buf, "DELETE") << len; // buf keeps the last accepted command
    }

    // The longest write: 1023 bytes, newline included.
    std::string longest = "RATE,10240,2048,";
    // 16 bytes of prefix + 1005 zeros + "1\n" = 1023 bytes; the zeros are read as leading digits
    // of WAN type 1.
    longest += std::string(1023 - longest.size() - 2, '0') + "1\n";
    ASSERT_EQ(longest.size(), 1023u);
    Ops ops = run(longest);
    EXPECT_EQ(rc, 0);
    // 34 = set-up + port writes, because these settings differ from the load state.
    EXPECT_EQ(ops.size(), 34u);
    EXPECT_EQ(S().wantype, 1);
}

} // namespace
