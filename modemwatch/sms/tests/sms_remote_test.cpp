// SMS remote management: who may give commands, what each command runs and
// sets, the status reply byte for byte, the handled marks, and the WAN
// state notifications.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sms_fixture.h"
#include "sms_remote.h"

namespace {

constexpr unsigned kSlot = 1; // SmsFixture::kI

SmsRecord message(int index, const char *sender, const char *text,
                  uint8_t kind = kSenderNumber)
{
    SmsRecord r{};
    r.index = static_cast<uint16_t>(index);
    r.sender_kind = kind;
    r.status = 0;
    std::snprintf(r.sender, sizeof r.sender, "%s", sender);
    std::snprintf(r.text, sizeof r.text, "%s", text);
    return r;
}

class SmsRemote : public SmsFixture {
  protected:
    void SetUp() override
    {
        SmsFixture::SetUp();
        set_int(0x001E2540, 1);
        set_str(0x001E2542, "secret");
        for (unsigned k = 0x001E2543; k <= 0x001E2547; ++k)
            set_int(k, 1);
        set_int(0x00010003, 0);
        set_int(0x80010007, 2);
        in_addr a{};
        inet_pton(AF_INET, "10.0.0.2", &a);
        set_bytes(0x80010002, &a, sizeof a);
        write("/proc/uptime", "10000.25 19000.00\n");
        // Every kind connected 1 h 2 min 3 s ago.
        for (unsigned k : {0x80035010U, 0x80040100U, 0x80050100U, 0x80060100U, 0x801E0101U + kSlot})
            set_int(k, 10000 - 3723);
    }

    void phone(int j, const char *number, int commands, int notify)
    {
        set_str(0x001E2550 + static_cast<unsigned>(j), number);
        set_int(0x001E2560 + static_cast<unsigned>(j), commands);
        set_int(0x001E2570 + static_cast<unsigned>(j), notify);
    }

    // The handled marks of a slot as stored; "<missing>" when it has none.
    std::string marks(unsigned slot) const
    {
        char buf[4096];
        const int n = read_cfgdb(db_, 0x001E25E0 + slot, buf, sizeof buf, 0);
        return n < 0 ? "<missing>" : std::string(buf, static_cast<size_t>(std::min(n, 4096)));
    }
};

// ---- who may give commands ----

struct AuthRow {
    const char *name;
    const char *password;
    int list_on;
    int any_number;
    const char *sender;
    const char *text;
    int accepted;
    uint8_t kind; // of the sender
};

constexpr uint8_t kNumber = kSenderNumber;
constexpr uint8_t kName = kSenderAlphanumeric;

const AuthRow kAuthRows[] = {
    {"password and command", "secret", 0, 0, "+4911", "secret reboot", 1, kNumber},
    {"command word in capitals", "secret", 0, 0, "+4911", "secret REBOOT", 1, kNumber},
    {"password differs in case", "secret", 0, 0, "+4911", "Secret reboot", 0, kNumber},
    {"wrong password", "secret", 0, 0, "+4911", "guess reboot", 0, kNumber},
    {"no blank", "secret", 0, 0, "+4911", "reboot", 0, kNumber},
    {"password only", "secret", 0, 0, "+4911", "secret", 0, kNumber},
    {"trailing text after command", "secret", 0, 0, "+4911", "secret reboot now", 0, kNumber},
    {"unknown command", "secret", 0, 0, "+4911", "secret dance", 0, kNumber},
    // An empty password authorises nobody who is not on the phone list.
    {"empty password, list off", "", 0, 0, "+4911", " reboot", 0, kNumber},
    {"empty password, any number, unlisted", "", 1, 1, "+4999", "reboot", 0, kNumber},
    {"empty password, any number, listed", "", 1, 1, "+4911", "reboot", 1, kNumber},
    {"empty password, listed only", "", 1, 0, "+4911", "reboot", 1, kNumber},
    {"empty password, listed only, unlisted", "", 1, 0, "+4999", "reboot", 0, kNumber},
    {"any number with password", "secret", 1, 1, "+4999", "secret reboot", 1, kNumber},
    {"any number, password set, no blank", "secret", 1, 1, "+4911", "reboot", 0, kNumber},
    {"listed only, unknown sender", "secret", 1, 0, "+4999", "secret reboot", 0, kNumber},
    {"listed only, listed sender", "secret", 1, 0, "+4911", "secret reboot", 1, kNumber},
    {"listed only, entry not enabled", "secret", 1, 0, "+4933", "secret reboot", 0, kNumber},
    {"listed only, sender without +", "secret", 1, 0, "4911", "secret reboot", 0, kNumber},
    // A sender name may be any text: it never matches a listed number.
    {"name equal to a listed number, empty password", "", 1, 0, "+4911", "reboot", 0, kName},
    {"name equal to a listed number, any number", "", 1, 1, "+4911", "reboot", 0, kName},
    {"name equal to a listed number, with password", "secret", 1, 0, "+4911", "secret reboot", 0,
     kName},
    {"name with the password, list off", "secret", 0, 0, "+4911", "secret reboot", 1, kName},
    {"name, any number, with password", "secret", 1, 1, "4911", "secret reboot", 1, kName},
};

TEST_F(SmsRemote, AuthorisesByPhoneListAndPassword)
{
    for (const AuthRow &row : kAuthRows) {
        SCOPED_TRACE(row.name);
        fresh();
        set_str(0x001E2542, row.password);
        set_int(0x001E254C, row.list_on);
        set_int(0x001E2590, row.any_number);
        phone(0, "+4911", 1, 0);
        phone(1, "+4933", 0, 0);
        const SmsRecord m = message(5, row.sender, row.text, row.kind);
        EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, m), row.accepted);
        EXPECT_EQ(calls_after(row.accepted ? 1 : 0), row.accepted ? "reboot \n" : "");
        // Evaluated once, accepted or not: marked handled, and never again.
        EXPECT_TRUE(sms_handled(1, m));
        EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, m), 0);
        EXPECT_EQ(calls_after(row.accepted ? 1 : 0), row.accepted ? "reboot \n" : "");
    }
}

// ---- what each command runs and sets ----

struct CommandRow {
    const char *name;
    int wan_type;
    int wan_state;
    const char *text;
    int delete_after;
    const char *calls;
    int wan_command_key; // 0x801E2C04, -1: not written
    unsigned state_key;  // connection state key written 0, or 0
};

const CommandRow kCommandRows[] = {
    {"connect, DHCP down", 0, 0, "secret connect", 0, "udhcpc-action start\n", 1, 0},
    {"connect, 3G state 3", 16, 3, "secret connect", 0, "3g-action start\n", 1, 0},
    {"connect, PPPoE state 5", 66, 5, "secret connect", 0, "pppoe-action start\n", 1, 0},
    {"connect while connected", 0, 2, "secret connect", 0, "", 1, 0},
    {"connect while connecting", 0, 1, "secret connect", 0, "", 1, 0},
    {"disconnect, PPPoE", 64, 2, "secret disconnect", 0, "pppoe-action stop\n", 1, 0x80040700},
    {"disconnect, DHCP", 0, 2, "secret disconnect", 0, "udhcpc-action stop\n", 1, 0x80035007},
    {"disconnect, PPTP", 96, 2, "secret disconnect", 0, "pptp-action stop\n", 1, 0x80050700},
    {"disconnect, L2TP", 128, 2, "secret disconnect", 0, "l2tp-action stop\n", 1, 0x80060700},
    {"disconnect, 3G", 16, 2, "secret disconnect", 0, "3g-action stop\n", 1, 0x801E0700},
    {"disconnect, fixed IP", 32, 2, "secret disconnect", 0, "fixip-action stop\n", 1, 0},
    {"disconnect while down", 0, 0, "secret disconnect", 0, "", 1, 0},
    {"reconnect, PPTP", 96, 2, "secret reconnect", 0, "pptp-action stop\npptp-action start\n", 1,
     0},
    {"reconnect, L2TP down", 128, 0, "secret reconnect", 0,
     "l2tp-action stop\nl2tp-action start\n", 1, 0},
    {"reboot", 0, 2, "secret reboot", 0, "reboot \n", -1, 0},
    {"status", 0, 2, "secret status", 0, "sms_server 1 send\n", -1, 0},
    {"status, deleted after", 0, 2, "secret status", 1, "sms_server 1 delete 7\nsms_server 1 send\n",
     -1, 0},
    {"reboot, deleted after", 0, 2, "secret reboot", 1, "sms_server 1 delete 7\nreboot \n", -1, 0},
    {"connect, unknown WAN type", 200, 0, "secret connect", 0, "", 1, 0},
};

TEST_F(SmsRemote, CommandsRunTheirScriptsAndSetTheirKeys)
{
    for (const CommandRow &row : kCommandRows) {
        SCOPED_TRACE(row.name);
        fresh();
        set_int(0x00010003, row.wan_type);
        set_int(0x80010007, row.wan_state);
        set_int(0x001E2541, row.delete_after);
        if (row.state_key != 0)
            set_int(row.state_key, 2);
        const SmsRecord m = message(7, "+4911", row.text);
        EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, m), 1);
        size_t lines = 0;
        for (const char *p = row.calls; *p != '\0'; ++p)
            lines += *p == '\n' ? 1 : 0;
        EXPECT_EQ(calls_after(lines), row.calls);
        EXPECT_EQ(key_int(0x801E2C04), row.wan_command_key == -1 ? -12345 : row.wan_command_key);
        if (row.state_key != 0) {
            EXPECT_EQ(key_int(row.state_key), 0);
        }
        EXPECT_TRUE(sms_handled(1, m));
    }
}

TEST_F(SmsRemote, SwitchedOffCommandIsRefusedAndMarked)
{
    set_int(0x001E2547, 0);
    const SmsRecord m = message(31, "+4911", "secret reboot");
    EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, m), 0);
    EXPECT_EQ(calls_after(0), "");
    EXPECT_TRUE(sms_handled(1, m));
    set_int(0x001E2547, 1); // switched on later: that message stays handled
    EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, m), 0);
    EXPECT_EQ(calls_after(0), "");
}

TEST_F(SmsRemote, StatusReplyGoesToTheSender)
{
    EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, message(2, "+4911", "secret status")), 1);
    EXPECT_EQ(key_str(0x801E2801 + kSlot), "WAN IP: [10.0.0.2]\nConn. Time: [01:02:03]\n");
    EXPECT_EQ(key_str(0x801E2701 + kSlot), "+4911");
    EXPECT_EQ(calls(), "sms_server 1 send\n");
}

TEST_F(SmsRemote, StatusReplyNeverGoesToANonNumber)
{
    EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, message(2, "+49;reboot", "secret status")),
              1);
    EXPECT_EQ(key_str(0x801E2701 + kSlot), "<missing>");
    EXPECT_EQ(calls(), "");
    // Nor to a sender name made of digits: the number it spells did not
    // send the message.
    EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001,
                                  message(3, "4911", "secret status", kSenderAlphanumeric)),
              1);
    EXPECT_EQ(key_str(0x801E2701 + kSlot), "<missing>");
    EXPECT_EQ(calls(), "");
}

TEST_F(SmsRemote, CommandAtAnyIndexRunsOnce)
{
    for (int index : {0, 119, 120, 200, 254, 65535}) {
        SCOPED_TRACE(index);
        fresh();
        const SmsRecord m = message(index, "+4911", "secret status");
        EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, m), 1);
        EXPECT_TRUE(sms_handled(1, m));
        EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, m), 0);
        EXPECT_EQ(calls(), "sms_server 1 send\n");
    }
}

TEST_F(SmsRemote, MarkIsTheMessagesFingerprintOnItsSlot)
{
    set_str(0x001E24C0 + kSlot, "460001234567890");
    const SmsRecord m = message(5, "+4911", "secret dance");
    EXPECT_EQ(sms_mark_of("460001234567890", m), 0xCE6ACF9E85A7093CULL);
    EXPECT_EQ(sms_remote_evaluate(1, 0x12D1, 0x1001, m), 0);
    EXPECT_EQ(marks(kSlot),
              std::string("\x01\xCE\x6A\xCF\x9E\x85\xA7\x09\x3C", 9));
    // Nothing of another slot, nothing of the old shared bitmap.
    EXPECT_EQ(marks(0), "<missing>");
    EXPECT_FALSE(sms_handled(0, m));
    for (unsigned k = 0; k < 4; ++k)
        EXPECT_EQ(key_int(0x001E2580 + k), -12345);
    // Each field and the SIM make another message.
    SmsRecord other = m;
    other.index = 6;
    EXPECT_FALSE(sms_handled(1, other));
    other = m;
    other.sender_kind = kSenderAlphanumeric;
    EXPECT_FALSE(sms_handled(1, other));
    other = m;
    std::snprintf(other.time_stamp, sizeof other.time_stamp, "2024/06/15 12:34:57");
    EXPECT_FALSE(sms_handled(1, other));
    set_str(0x001E24C0 + kSlot, "460009999999999");
    EXPECT_FALSE(sms_handled(1, m));
    set_str(0x001E24C0 + kSlot, "460001234567890");
    EXPECT_TRUE(sms_handled(1, m));
}

TEST_F(SmsRemote, FullMarksKeepThoseOfTheTable)
{
    // The message still in the table was marked first, so it is the oldest.
    sms_table[7] = message(3, "+4911", "secret status");
    ASSERT_TRUE(sms_claim(1, sms_table[7]));
    char text[32];
    for (int k = 0; k < 300; ++k) {
        std::snprintf(text, sizeof text, "note %d", k);
        ASSERT_TRUE(sms_claim(1, message(k % 200, "+4922", text)));
    }
    EXPECT_EQ(marks(kSlot).size(), 1u + 256u * 8u);
    EXPECT_TRUE(sms_handled(1, sms_table[7]));
    EXPECT_FALSE(sms_handled(1, message(0, "+4922", "note 0")));   // the oldest went
    EXPECT_FALSE(sms_handled(1, message(44, "+4922", "note 44")));
    EXPECT_TRUE(sms_handled(1, message(45, "+4922", "note 45")));
    EXPECT_TRUE(sms_handled(1, message(99, "+4922", "note 299")));
    EXPECT_FALSE(sms_claim(1, sms_table[7]));
}

TEST_F(SmsRemote, SlotWithoutMarksTakesOverTheOldBitmapOnce)
{
    set_int(0x001E2580, 1 << 3);
    set_int(0x001E2583, 1 << 29); // index 119
    sms_table[0] = message(3, "+4911", "secret reboot");
    sms_table[1] = message(4, "+4911", "secret status");
    sms_table[2] = message(119, "+4911", "secret status");
    sms_marks_adopt_legacy(1, sms_table);
    EXPECT_TRUE(sms_handled(1, sms_table[0]));
    EXPECT_FALSE(sms_handled(1, sms_table[1]));
    EXPECT_TRUE(sms_handled(1, sms_table[2]));
    EXPECT_EQ(key_int(0x001E2580), 1 << 3);
    // Once the slot has marks, the bitmap is not read again.
    set_int(0x001E2580, 1 << 4);
    sms_marks_adopt_legacy(1, sms_table);
    EXPECT_FALSE(sms_handled(1, sms_table[1]));
}

// Daemons evaluating the same messages at the same time (two on each of two
// slots, as when two modems map to one slot): each message's command runs
// once per slot.
TEST_F(SmsRemote, ConcurrentDaemonsRunEachCommandOnce)
{
    constexpr int kMessages = 30;
    pid_t children[4];
    for (int c = 0; c < 4; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            for (int k = 0; k < kMessages; ++k)
                (void)sms_remote_evaluate(c / 2, 0x12D1, 0x1001,
                                          message(k, "+4911", "secret status"));
            _exit(0);
        }
    }
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string c = calls();
    size_t slot0 = 0;
    size_t slot1 = 0;
    for (size_t at = 0; (at = c.find("sms_server ", at)) != std::string::npos; ++at) {
        slot0 += c.compare(at, 18, "sms_server 0 send\n") == 0 ? 1 : 0;
        slot1 += c.compare(at, 18, "sms_server 1 send\n") == 0 ? 1 : 0;
    }
    EXPECT_EQ(slot0, static_cast<size_t>(kMessages));
    EXPECT_EQ(slot1, static_cast<size_t>(kMessages));
}

// ---- the status text ----

struct StatusRow {
    const char *name;
    int wan_type;
    int wan_state;
    uint32_t vendor;
    uint32_t product;
    const char *text;
};

const StatusRow kStatusRows[] = {
    {"3G connected, CDMA2000 card", 16, 2, 0x19D2, 0xFFED,
     "WAN IP: [10.0.0.2]\nNetwork: [Chunghwa]\nType: [EVDO]\nConn. Time: [01:02:03]\n"},
    {"3G connected, 3GPP card", 16, 2, 0x12D1, 0x1001,
     "WAN IP: [10.0.0.2]\nNetwork: [Chunghwa]\nType: [HSPA]\nConn. Time: [01:02:03]\n"},
    {"3G down", 16, 0, 0x12D1, 0x1001, "WAN TYPE: [3G] Disconnect\n"},
    {"fixed IP", 32, 2, 0x12D1, 0x1001, "WAN IP: [10.0.0.2]\n"},
    {"fixed IP, down", 32, 0, 0x12D1, 0x1001, "WAN IP: [10.0.0.2]\n"},
    {"DHCP connected", 0, 2, 0x12D1, 0x1001, "WAN IP: [10.0.0.2]\nConn. Time: [01:02:03]\n"},
    {"DHCP down", 0, 1, 0x12D1, 0x1001, "WAN TYPE: [DHCP] Disconnect\n"},
    {"PPPoE 64 connected", 64, 2, 0x12D1, 0x1001, "WAN IP: [10.0.0.2]\nConn. Time: [01:02:03]\n"},
    {"PPPoE 66 down", 66, 0, 0x12D1, 0x1001, "WAN TYPE: [PPPOE] Disconnect\n"},
    {"PPTP down", 96, 0, 0x12D1, 0x1001, "WAN TYPE: [PPTP] Disconnect\n"},
    {"L2TP connected", 128, 2, 0x12D1, 0x1001, "WAN IP: [10.0.0.2]\nConn. Time: [01:02:03]\n"},
    {"L2TP down", 128, 3, 0x12D1, 0x1001, "WAN TYPE: [L2TP] Disconnect\n"},
    {"unknown type", 48, 2, 0x12D1, 0x1001, ""},
};

TEST_F(SmsRemote, StatusTextByteForByte)
{
    set_str(0x801E1001 + kSlot, "Chunghwa");
    set_str(0x801E3E01 + kSlot, "HSPA");
    for (const StatusRow &row : kStatusRows) {
        SCOPED_TRACE(row.name);
        set_int(0x00010003, row.wan_type);
        set_int(0x80010007, row.wan_state);
        char text[320];
        const size_t n = sms_status_text(1, row.vendor, row.product, text, sizeof text);
        EXPECT_EQ(std::string(text), row.text);
        EXPECT_EQ(n, std::strlen(row.text));
    }
}

TEST_F(SmsRemote, StatusTextConnectionTimeAndDialNumber)
{
    set_int(0x00010003, 16);
    set_str(0x001E2050 + kSlot, "#777"); // a CDMA2000 card by its dial number
    set_int(0x801E0101 + kSlot, 10000 - (100 * 3600 + 59 * 60 + 59));
    char text[320];
    (void)sms_status_text(1, 0x12D1, 0x1001, text, sizeof text);
    EXPECT_EQ(std::string(text),
              "WAN IP: [10.0.0.2]\nNetwork: []\nType: [EVDO]\nConn. Time: [100:59:59]\n");
    // A start in the future reads as no time at all.
    set_int(0x801E0101 + kSlot, 20000);
    (void)sms_status_text(1, 0x12D1, 0x1001, text, sizeof text);
    EXPECT_NE(std::string(text).find("Conn. Time: [00:00:00]\n"), std::string::npos);
    // A small buffer is cut, never overrun.
    char small[12];
    EXPECT_EQ(sms_status_text(1, 0x12D1, 0x1001, small, sizeof small), 11u);
    EXPECT_EQ(std::string(small), "WAN IP: [10");
}

// ---- notifications ----

class SmsNotify : public SmsRemote {
  protected:
    void SetUp() override
    {
        SmsRemote::SetUp();
        set_int(0x001E254C, 1);
        phone(0, "+4911", 0, 1);
        phone(1, "+4922", 1, 1);
        phone(2, "+49;rm -rf", 0, 1); // never a recipient
        phone(3, "+4944", 1, 0);
        set_int(0x80010007, 0);
    }

    // One notification run with the WAN and secondary WAN states; returns the
    // "sms_server" runs it made.
    int run(int wan, int sec)
    {
        set_int(0x80010007, wan);
        set_int(0x801E1200, sec);
        const size_t before = calls().size();
        sms_remote_notify(1);
        const std::string after = calls().substr(before);
        int n = 0;
        for (char c : after)
            n += c == '\n' ? 1 : 0;
        return n;
    }
};

TEST_F(SmsNotify, OneNoticePerWanChange)
{
    set_int(0x001E2548, 1);
    set_int(0x001E2549, 1);
    EXPECT_EQ(run(0, 0), 0); // down at start: nothing changed
    EXPECT_EQ(run(2, 0), 1);
    EXPECT_EQ(key_str(0x801E2801 + kSlot), "WAN Link Up - IP: 10.0.0.2\n");
    EXPECT_EQ(key_str(0x801E2701 + kSlot), "+4911;+4922;");
    EXPECT_EQ(run(2, 0), 0);
    EXPECT_EQ(run(0, 0), 1);
    EXPECT_EQ(key_str(0x801E2801 + kSlot), "WAN Link Down");
    EXPECT_EQ(run(3, 0), 0); // from one down state to another
    EXPECT_EQ(run(0, 0), 0);
    EXPECT_EQ(run(2, 0), 1);
    EXPECT_EQ(file("/var/sms_1/wan_up_notify_phone"), "+4911;+4922;");
    EXPECT_EQ(file("/var/sms_1/wan_down_notify_phone"), "+4911;+4922;");
    EXPECT_EQ(file("/var/sms_1/sec_wan_up_notify_phone"), "<missing>");
}

TEST_F(SmsNotify, UpNoticeAloneFollowsEveryCycle)
{
    set_int(0x001E2548, 1);
    EXPECT_EQ(run(2, 0), 1);
    EXPECT_EQ(run(0, 0), 0);
    EXPECT_EQ(run(2, 0), 1);
}

TEST_F(SmsNotify, SecondaryWanDownIsSentOnce)
{
    set_int(0x001E254A, 1);
    set_int(0x001E254B, 1);
    EXPECT_EQ(run(0, 2), 1);
    EXPECT_EQ(key_str(0x801E2801 + kSlot), "Secondary WAN is Up - IP: 10.0.0.2\n");
    EXPECT_EQ(run(0, 0), 1);
    EXPECT_EQ(key_str(0x801E2801 + kSlot), "Secondary WAN is Down");
    EXPECT_EQ(run(0, 0), 0);
    EXPECT_EQ(run(0, 0), 0);
}

TEST_F(SmsNotify, NothingWithoutItsSwitches)
{
    EXPECT_EQ(run(2, 2), 0); // no notification switch on
    set_int(0x001E2548, 1);
    set_int(0x001E254C, 0);
    EXPECT_EQ(run(0, 0), 0);
    EXPECT_EQ(run(2, 0), 0); // phone list off
    set_int(0x001E254C, 1);
    set_int(0x001E2540, 0);
    EXPECT_EQ(run(0, 0), 0);
    EXPECT_EQ(run(2, 0), 0); // remote management off
}

TEST_F(SmsNotify, ListFileIsWrittenOncePerDaemonLife)
{
    set_int(0x001E2548, 1);
    EXPECT_EQ(run(0, 0), 0);
    phone(4, "+4955", 0, 1); // a later change of the list is not picked up
    EXPECT_EQ(run(2, 0), 1);
    EXPECT_EQ(key_str(0x801E2701 + kSlot), "+4911;+4922;");
    // A missing or empty list file skips the notice.
    write("/var/sms_1/wan_up_notify_phone", "");
    EXPECT_EQ(run(0, 0), 0);
    EXPECT_EQ(run(2, 0), 0);
}

} // namespace
