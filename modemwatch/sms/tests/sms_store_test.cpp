// The SMS store: capacity check, listing parsing, AT request records, and
// against the fake modem the SMS turn (sms_info, counts, read state, restart,
// SIM swap), the read mark, and the send and delete services on both card
// kinds.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sms_fixture.h"
#include "sms_remote.h"

namespace {

constexpr unsigned kSlot = 1; // SmsFixture::kI

// ---- building what a SIM holds ----

std::string to_hex(const uint8_t *p, size_t n)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        out += kHex[p[k] >> 4];
        out += kHex[p[k] & 15];
    }
    return out;
}

std::vector<uint16_t> units_of(const std::string &utf8)
{
    std::vector<uint16_t> u(utf8.size() + 1);
    size_t used = 0;
    size_t n = 0;
    EXPECT_EQ(utf8_to_utf16(utf8.data(), utf8.size(), &used, u.data(), u.size(), &n), kUtfOk);
    u.resize(n);
    return u;
}

// An SMS-DELIVER PDU (empty service centre field first) from sender with the
// text in 7-bit or UCS-2 coding, with a concatenation header when ref >= 0.
// Sent 2024/06/15 12:34:56.
std::string deliver(const char *sender, const std::string &text, bool ucs2, int ref = -1,
                    int total = 0, int seq = 0)
{
    const bool udh = ref >= 0;
    std::string pdu = "00";
    pdu += udh ? "44" : "04";
    char addr[64];
    EXPECT_GT(encode_address(sender, addr, sizeof addr), 0);
    pdu += addr;
    pdu += "00";
    pdu += ucs2 ? "08" : "00";
    pdu += "42605121436500";
    const uint8_t header[6] = {5, 0, 3, static_cast<uint8_t>(ref), static_cast<uint8_t>(total),
                               static_cast<uint8_t>(seq)};
    std::vector<uint16_t> u = units_of(text);
    std::vector<uint8_t> ud;
    size_t udl = 0;
    if (ucs2) {
        if (udh)
            ud.assign(header, header + 6);
        for (uint16_t c : u) {
            ud.push_back(static_cast<uint8_t>(c >> 8));
            ud.push_back(static_cast<uint8_t>(c));
        }
        udl = ud.size();
    } else {
        // The septets go straight after the header's 7 septet places; a
        // refused text adds none (and never a negative count).
        const size_t head = udh ? 7 : 0, room = 2 * u.size() + 1;
        std::vector<uint8_t> septets(head + room, 0);
        const int n = text_to_septets(u.data(), u.size(), septets.data() + head, room);
        EXPECT_GE(n, 0);
        septets.resize(head + (n > 0 ? std::min(static_cast<size_t>(n), room) : 0));
        ud.resize(septets.size());
        ud.resize(pack_septets(septets.data(), septets.size(), ud.data()));
        if (udh)
            std::memcpy(ud.data(), header, 6);
        udl = septets.size();
    }
    char len[4];
    std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(udl));
    return pdu + len + to_hex(ud.data(), ud.size());
}

struct Stored {
    int index;
    int stat; // as the listing reports it
    const char *sender;
    std::string text;
    bool ucs2;
    int ref, total, seq;
};

std::string entry(const Stored &m, int stat)
{
    std::string pdu = deliver(m.sender, m.text, m.ucs2, m.ref, m.total, m.seq);
    char head[64];
    std::snprintf(head, sizeof head, "+CMGL: %d,%d,,%zu\r\n", m.index, stat, pdu.size() / 2 - 1);
    return head + pdu + "\r\n";
}

// The answer to "AT+CMGL=<stat>" listing the messages (each with stat).
std::string listing(const std::vector<Stored> &messages, int stat)
{
    std::string out = "\r\n";
    for (const Stored &m : messages)
        out += entry(m, stat);
    return out + "\r\nOK\r\n";
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const std::vector<Stored> kSim = {
    {0, 1, "+886912345678", "Hello {world} 100\u20ac [ok]", false, -1, 0, 0},
    {1, 1, "10086", "\u4e2d\u6587\u8a0a\u606f", true, -1, 0, 0},
    {2, 0, "+4911", "ok \U0001F600!", true, -1, 0, 0},
    {3, 0, "+4922", "part one ", false, 7, 2, 1},
    {4, 0, "+4922", "part two", false, 7, 2, 2},
};

std::vector<Stored> with_stat(int stat)
{
    std::vector<Stored> out;
    for (const Stored &m : kSim)
        if (m.stat == stat)
            out.push_back(m);
    return out;
}

// ---- pure parts ----

TEST(SmsCapacity, BothNumbersOrNothing)
{
    struct Row {
        const char *answer;
        int result;
    } rows[] = {
        {"AT+CPMS=\"SM\",\"SM\",\"SM\"\r\r\n+CPMS: 3,30,3,30,3,30\r\n\r\nOK\r\n", 1},
        {"\r\n+CPMS:0,50\r\nOK\r\n", 1},
        {"\r\n+CPMS: 3\r\nOK\r\n", 0},
        {"\r\n+CPMS: 3,\r\nOK\r\n", 0},
        {"\r\n+CPMS: \"SM\",3,30\r\nOK\r\n", 0},
        {"\r\n+CPMS: 99999999999,30\r\nOK\r\n", 0},
        {"\r\nERROR\r\n", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.answer);
        mw_cdb = -1; // no database: the numbers are only parsed
        EXPECT_EQ(sms_capacity_check(1, r.answer), r.result);
    }
}

SmsRecord *fresh_table()
{
    static SmsRecord table[kSmsRecords];
    sms_table_clear(table);
    return table;
}

int used(const SmsRecord *table)
{
    int n = 0;
    for (int k = 0; k < kSmsRecords; ++k)
        n += table[k].status != -1 ? 1 : 0;
    return n;
}

const SmsRecord *by_index(const SmsRecord *table, int index)
{
    for (int k = 0; k < kSmsRecords; ++k)
        if (table[k].status != -1 && table[k].index == index)
            return &table[k];
    return nullptr;
}

TEST(SmsListing, EveryKindOfMessageIsStored)
{
    SmsRecord *t = fresh_table();
    const std::string answer = "AT+CMGL=0\r" + listing(kSim, 0);
    EXPECT_EQ(sms_parse_listing(answer.data(), answer.size(), t), 5);
    for (const Stored &m : kSim) {
        SCOPED_TRACE(m.index);
        const SmsRecord *r = by_index(t, m.index);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->text), m.text);
        EXPECT_EQ(std::string(r->sender), m.sender);
        EXPECT_EQ(std::string(r->time_stamp), "2024/06/15 12:34:56");
        EXPECT_EQ(r->status, 0);
    }
}

TEST(SmsListing, AnEntryThatFailsIsSkippedAlone)
{
    SmsRecord *t = fresh_table();
    std::string bad = entry(kSim[1], 0);
    bad[bad.size() - 5] = 'G'; // odd hex in the user data
    const std::string answer = "\r\n" + entry(kSim[0], 0) + bad + "+CMGL: 9,0,,200\r\n00\r\n" +
                               "+CMGR: 0,,20\r\n0011\r\n" + entry(kSim[2], 0) + "\r\nOK\r\n";
    EXPECT_EQ(sms_parse_listing(answer.data(), answer.size(), t), 2);
    EXPECT_NE(by_index(t, 0), nullptr);
    EXPECT_EQ(by_index(t, 1), nullptr);
    EXPECT_NE(by_index(t, 2), nullptr);
    EXPECT_EQ(used(t), 2);
}

TEST(SmsListing, ListingWithoutOkChangesNothing)
{
    SmsRecord *t = fresh_table();
    const std::string first = listing({kSim[0]}, 1);
    ASSERT_EQ(sms_parse_listing(first.data(), first.size(), t), 1);
    std::string big = "\r\n";
    while (big.size() < 20000)
        big += entry(kSim[2], 0);
    EXPECT_EQ(sms_parse_listing(big.data(), big.size(), t), -1);
    EXPECT_EQ(used(t), 1);
    EXPECT_STREQ(by_index(t, 0)->text, kSim[0].text.c_str());
    // Truncated in the middle of an entry.
    std::string cut = listing({kSim[2]}, 0);
    cut.resize(cut.size() / 2);
    EXPECT_EQ(sms_parse_listing(cut.data(), cut.size(), t), -1);
    EXPECT_EQ(used(t), 1);
}

TEST(SmsListing, SameMessageTwiceIsStoredOnceAndAReusedIndexReplaces)
{
    SmsRecord *t = fresh_table();
    const std::string a = listing({kSim[2]}, 0);
    EXPECT_EQ(sms_parse_listing(a.data(), a.size(), t), 1);
    EXPECT_EQ(sms_parse_listing(a.data(), a.size(), t), 0);
    EXPECT_EQ(used(t), 1);
    Stored other = kSim[0];
    other.index = 2;
    const std::string b = listing({other}, 0);
    EXPECT_EQ(sms_parse_listing(b.data(), b.size(), t), 1);
    EXPECT_EQ(used(t), 1);
    EXPECT_STREQ(by_index(t, 2)->text, kSim[0].text.c_str());
}

TEST(SmsListing, FullTableKeepsWhatItHolds)
{
    SmsRecord *t = fresh_table();
    std::string answer = "\r\n";
    for (int k = 0; k < kSmsRecords + 5; ++k) {
        Stored m = kSim[0];
        m.index = k;
        answer += entry(m, 1);
    }
    answer += "\r\nOK\r\n";
    EXPECT_EQ(sms_parse_listing(answer.data(), answer.size(), t), kSmsRecords);
    EXPECT_EQ(used(t), kSmsRecords);
}

// ---- AT request records ----

std::vector<unsigned char> at_record(const char *device, const std::string &command, int32_t s,
                                     int32_t us)
{
    std::vector<unsigned char> rec(kAtRequestSize, 0);
    std::memcpy(rec.data(), device, std::min<size_t>(std::strlen(device), 32));
    std::memcpy(rec.data() + 32, command.data(), std::min<size_t>(command.size(), 128));
    std::memcpy(rec.data() + 8352, &s, 4);
    std::memcpy(rec.data() + 8356, &us, 4);
    return rec;
}

TEST(SmsAtRequest, RecordChecks)
{
    struct Row {
        const char *name;
        std::vector<unsigned char> rec;
        bool ok;
    } rows[] = {
        {"good", at_record("/dev/ttyUSB1", "AT+CUSD=1,\"*100#\",15\r", 2, 500000), true},
        {"another modem", at_record("/dev/ttyUSB4", "AT+CSQ\r", 1, 0), false},
        {"device without its NUL", at_record(std::string(32, 'x').c_str(), "AT\r", 1, 0), false},
        {"no CR", at_record("/dev/ttyUSB1", "AT+CSQ", 1, 0), false},
        {"two lines", at_record("/dev/ttyUSB1", "AT+CSQ\rAT+CFUN=0\r", 1, 0), false},
        {"control character", at_record("/dev/ttyUSB1", "AT+CMGS=1\x1a\r", 1, 0), false},
        {"not an AT command", at_record("/dev/ttyUSB1", "reboot\r", 1, 0), false},
        {"command without its NUL", at_record("/dev/ttyUSB1", "AT" + std::string(126, 'A'), 1, 0),
         false},
        {"negative time-out", at_record("/dev/ttyUSB1", "AT\r", -1, 0), false},
        {"endless time-out", at_record("/dev/ttyUSB1", "AT\r", 100000, 0), false},
        {"microseconds over a second", at_record("/dev/ttyUSB1", "AT\r", 0, 1000000), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        long s = -1;
        long us = -1;
        EXPECT_EQ(sms_at_request_ok(r.rec.data(), "/dev/ttyUSB1", &s, &us), r.ok);
        if (r.ok) {
            EXPECT_EQ(s, 2);
            EXPECT_EQ(us, 500000);
        }
    }
}

// ---- against the fake modem ----

class SmsFlow : public SmsFixture {
  protected:
    // The SIM of kSim on a 3GPP card, the IMSI cached as the SIM check
    // leaves it.
    bool start_sim(const std::string &imsi = "460001234567890")
    {
        write("/var/config/imsi_1", imsi + "\n");
        set_int(0x801E2601 + kSlot, 30);
        return start(answers(listing(with_stat(1), 1), listing(with_stat(0), 0)), 0x12D1,
                           0x1001);
    }

    static std::string answers(const std::string &read, const std::string &unread)
    {
        return R"("answers": {"AT+CMGL=1": )" + json_string(read) + R"(, "AT+CMGL=0": )" +
               json_string(unread) + "}";
    }

    void set_listings(const std::string &read, const std::string &unread)
    {
        modem_.set("{" + answers(read, unread) + "}");
    }

    std::vector<SmsRecord> info() const
    {
        const std::string raw = file("/var/sms_1/sms_info");
        std::vector<SmsRecord> t;
        if (raw.size() != sizeof(SmsRecord) * kSmsRecords)
            return t;
        t.resize(kSmsRecords);
        std::memcpy(t.data(), raw.data(), raw.size());
        return t;
    }

    int read_word(int k) const { return key_int(0x001E25A0 + 16 * k + kSlot); }

    // Every file of the database (settings and status stores) but the
    // readers' lock file, by path.
    std::map<std::string, std::string> database_files() const
    {
        std::map<std::string, std::string> out;
        for (const char *dir : {"/var/cfgdb", "/var/run/cfgdb"}) {
            std::error_code ec;
            for (const auto &e : std::filesystem::recursive_directory_iterator(root() + dir, ec))
                if (e.is_regular_file() && e.path().filename() != "lock.mdb")
                    out[e.path().string()] = file(e.path().string().substr(root().size()));
        }
        return out;
    }

    // A request file as the outside programs leave it.
    void request(const char *abs_path, const std::string &text) { write(abs_path, text); }

    // The payloads the modem received after a submit command, unescaped
    // up to (without) the Ctrl-Z.
    std::vector<std::string> payloads() const
    {
        std::vector<std::string> out;
        for (const std::string &c : commands()) {
            const size_t z = c.find("\\x1a");
            if (z == std::string::npos)
                continue;
            std::string raw;
            for (size_t k = 0; k < z; ++k) {
                if (c[k] == '\\' && k + 1 < z && c[k + 1] == 'x') {
                    raw += static_cast<char>(std::stoi(c.substr(k + 2, 2), nullptr, 16));
                    k += 3;
                } else if (c[k] == '\\' && k + 1 < z) {
                    raw += c[++k] == 'r' ? '\r' : c[k] == 'n' ? '\n' : c[k];
                } else {
                    raw += c[k];
                }
            }
            out.push_back(raw);
        }
        return out;
    }
};

TEST_F(SmsFlow, TurnStoresCountsAndReadState)
{
    ASSERT_TRUE(start_sim());
    sms_check(1);
    const std::vector<SmsRecord> t = info();
    ASSERT_EQ(t.size(), static_cast<size_t>(kSmsRecords));
    for (const Stored &m : kSim) {
        SCOPED_TRACE(m.index);
        const SmsRecord *r = by_index(t.data(), m.index);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->text), m.text);
        EXPECT_EQ(r->status, m.stat == 0 ? 0 : 1);
    }
    EXPECT_EQ(used(t.data()), 5);
    EXPECT_EQ(key_int(0x801E2401 + kSlot), 5);
    EXPECT_EQ(key_int(0x801E2501 + kSlot), 3);
    EXPECT_EQ(key_int(0x801E2C10 + kSlot), 0);
    EXPECT_EQ(read_word(0), (1 << 2) | (1 << 3) | (1 << 4));
    for (int k = 1; k < 4; ++k)
        EXPECT_EQ(read_word(k), 0);
    EXPECT_EQ(key_str(0x001E24C0 + kSlot), "460001234567890");
    EXPECT_EQ(file("/var/sms_1/rcd1st"), "");
    for (unsigned k : {0x001E2540U, 0x001E2541U, 0x001E2591U})
        EXPECT_EQ(key_int(k), 0);
    std::vector<std::string> c = commands();
    EXPECT_EQ(c, (std::vector<std::string>{"AT+CMGL=1", "AT+CMGL=0"}));

    // The next turn starts from sms_info: only the unread listing is read,
    // and with nothing new, nothing at all is written to the database (its
    // settings live in flash).
    const auto before = database_files();
    sms_check(1);
    EXPECT_TRUE(database_files() == before);
    EXPECT_EQ(commands().size(), 3u);
    EXPECT_EQ(used(info().data()), 5);
    EXPECT_EQ(key_int(0x801E2501 + kSlot), 3);
}

TEST_F(SmsFlow, ReadStateSurvivesARestartAndASimSwapClearsIt)
{
    ASSERT_TRUE(start_sim());
    sms_check(1);
    ASSERT_EQ(key_int(0x801E2501 + kSlot), 3);

    // Restart: the SMS directory is gone, the modem now reports every
    // message read.
    std::filesystem::remove_all(root() + "/var/sms_1");
    sms_reset_for_tests();
    set_listings(listing(kSim, 1), listing({}, 0));
    sms_check(1);
    EXPECT_EQ(key_int(0x801E2401 + kSlot), 5);
    EXPECT_EQ(key_int(0x801E2501 + kSlot), 3);
    EXPECT_EQ(read_word(0), (1 << 2) | (1 << 3) | (1 << 4));
    const std::vector<SmsRecord> t = info();
    EXPECT_EQ(by_index(t.data(), 2)->status, 0);
    EXPECT_EQ(by_index(t.data(), 1)->status, 1);

    // Another SIM (IMSI case aside, a different number).
    std::filesystem::remove_all(root() + "/var/sms_1");
    sms_reset_for_tests();
    write("/var/config/imsi_1", "460009999999999\n");
    sms_check(1);
    EXPECT_EQ(key_str(0x001E24C0 + kSlot), "460009999999999");
    EXPECT_EQ(read_word(0), 0);
    EXPECT_EQ(key_int(0x801E2501 + kSlot), 0);
    EXPECT_EQ(key_int(0x801E2401 + kSlot), 5);
}

TEST_F(SmsFlow, ReadMarkIsKeptForTheNextTurn)
{
    ASSERT_TRUE(start_sim());
    sms_check(1);
    request("/tmp/rdsts", "3\n");
    request("/tmp/update_status", "");
    sms_signal_work(1);
    EXPECT_EQ(file("/tmp/update_status"), "<missing>");
    EXPECT_EQ(by_index(info().data(), 3)->status, 1);
    sms_check(1);
    EXPECT_EQ(key_int(0x801E2501 + kSlot), 2);
    EXPECT_EQ(read_word(0), (1 << 2) | (1 << 4));
}

TEST_F(SmsFlow, RemoteCommandOnTheSimRunsOnce)
{
    ASSERT_TRUE(start_sim());
    set_int(0x001E2540, 1);
    set_int(0x001E2547, 1);
    set_str(0x001E2542, "pw");
    Stored cmd{6, 0, "+4933", "pw reboot", false, -1, 0, 0};
    set_listings(listing(with_stat(1), 1), listing({cmd}, 0));
    sms_check(1);
    EXPECT_EQ(calls_after(1), "reboot \n");
    EXPECT_TRUE(sms_handled(1, *by_index(info().data(), 6)));
    // Listed again (and after a restart of the daemon): never run again.
    sms_check(1);
    std::filesystem::remove_all(root() + "/var/sms_1");
    sms_reset_for_tests();
    sms_check(1);
    usleep(200000);
    EXPECT_EQ(calls(), "reboot \n");
    // A new message at the same index (the old one deleted on the SIM) is
    // evaluated on its own.
    set_int(0x001E2543, 1);
    Stored next{6, 0, "+4933", "pw status", false, -1, 0, 0};
    set_listings(listing(with_stat(1), 1), listing({next}, 0));
    sms_check(1);
    EXPECT_EQ(calls(), "reboot \nsms_server 1 send\n");
    EXPECT_STREQ(by_index(info().data(), 6)->text, "pw status");
    // Delete-read: handled messages are deleted, not counted.
    set_int(0x001E2591, 1);
    sms_check(1);
    const std::string c = calls();
    EXPECT_NE(c.find("sms_server 1 delete 6\n"), std::string::npos);
    EXPECT_NE(c.find("sms_server 1 delete 0\n"), std::string::npos);
    EXPECT_EQ(key_int(0x801E2401 + kSlot), 0);
}

// Remote commands on two slots (one modem's listing seen from slot 0 as
// well), through SIM changes and restarts: each slot runs each received
// command once, whatever its index.
class SmsMarksFlow : public SmsFlow {
  protected:
    void SetUp() override
    {
        SmsFlow::SetUp();
        set_int(0x001E2540, 1);
        set_int(0x001E2543, 1); // status
        set_str(0x001E2542, "pw");
        write("/var/config/imsi_0", "460005555555555\n");
    }

    // A restart of slot i's daemon: its SMS directory is gone.
    void restart(int i)
    {
        std::filesystem::remove_all(root() + "/var/sms_" + std::to_string(i));
        sms_reset_for_tests();
    }

    size_t replies(int i) const
    {
        const std::string c = calls();
        const std::string line = "sms_server " + std::to_string(i) + " send\n";
        size_t n = 0;
        for (size_t at = 0; (at = c.find(line, at)) != std::string::npos; at += line.size())
            ++n;
        return n;
    }
};

TEST_F(SmsMarksFlow, EachSlotRunsItsCommandAtTheSameIndexOnce)
{
    ASSERT_TRUE(start_sim());
    sms_check(0); // both slots know their SIM before the command comes
    sms_check(1);
    const Stored cmd{6, 0, "+4933", "pw status", false, -1, 0, 0};
    const std::string read = listing(with_stat(1), 1);
    set_listings(read, listing({cmd}, 0));
    sms_check(1);
    sms_check(0);
    EXPECT_EQ(replies(1), 1u);
    EXPECT_EQ(replies(0), 1u);
    sms_check(1);
    sms_check(0);
    EXPECT_EQ(replies(1), 1u);
    EXPECT_EQ(replies(0), 1u);

    // Another SIM, without messages, in slot 0: slot 1's marks stay, also
    // across a restart of slot 1.
    set_listings(listing({}, 1), listing({}, 0));
    restart(0);
    write("/var/config/imsi_0", "460007777777777\n");
    sms_check(0);
    sms_check(1);
    EXPECT_EQ(replies(1), 1u);
    set_listings(read, listing({cmd}, 0));
    restart(1);
    sms_check(1);
    EXPECT_EQ(replies(1), 1u);
    // The same text on the new SIM is another message; the first SIM back
    // in slot 0 finds its message handled.
    sms_check(0);
    EXPECT_EQ(replies(0), 2u);
    restart(0);
    write("/var/config/imsi_0", "460005555555555\n");
    sms_check(0);
    EXPECT_EQ(replies(0), 2u);
}

TEST_F(SmsMarksFlow, CommandAtAnyIndexRunsOnceAcrossTurnsAndRestarts)
{
    ASSERT_TRUE(start_sim());
    std::vector<Stored> unread;
    for (int index : {119, 120, 200, 254, 1000})
        unread.push_back({index, 0, "+4933", "pw status", false, -1, 0, 0});
    set_listings(listing(with_stat(1), 1), listing(unread, 0));
    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(turn);
        sms_check(1);
        EXPECT_EQ(replies(1), unread.size());
    }
    restart(1);
    sms_check(1);
    EXPECT_EQ(replies(1), unread.size());
    EXPECT_EQ(key_int(0x801E2501 + kSlot), static_cast<int>(unread.size()));
}

// ---- sending ----

struct SendRow {
    const char *name;
    std::string text;
    std::vector<size_t> pieces; // code points per message
    SmsCoding coding;
};

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int k = 0; k < n; ++k)
        out += s;
    return out;
}

TEST_F(SmsFlow, SendsLongTextsAsPiecesThatDecode)
{
    const SendRow rows[] = {
        {"one 7-bit message", "hello", {5}, kSmsGsm7},
        {"320 7-bit characters", repeat("0123456789", 32), {160, 160}, kSmsGsm7},
        {"escapes fill the septets", repeat("{}", 50), {80, 20}, kSmsGsm7},
        {"100 UCS-2 characters", repeat("\u4e2d", 100), {70, 30}, kSmsUcs2},
        {"emoji never split", "a" + repeat("\U0001F600", 40), {69, 12}, kSmsUcs2},
    };
    for (const SendRow &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        ASSERT_TRUE(start("", 0x12D1, 0x1001));
        set_str(0x801E2801 + kSlot, row.text);
        set_str(0x801E2701 + kSlot, "+886912345678;");
        request("/tmp/sms_send", "2\n");
        sms_signal_work(1);
        EXPECT_EQ(file("/tmp/sms_send"), "<missing>");
        EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), "0\n");
        EXPECT_EQ(key_int(0x801E2C20 + kSlot), 1);
        const std::vector<std::string> sent = payloads();
        ASSERT_EQ(sent.size(), row.pieces.size());
        std::string joined;
        for (size_t k = 0; k < sent.size(); ++k) {
            SmsPdu pdu{};
            ASSERT_EQ(decode_pdu(sent[k].data(), sent[k].size(), -1, &pdu), 0) << sent[k];
            EXPECT_EQ(pdu.type, 1);
            EXPECT_STREQ(pdu.address, "+886912345678");
            EXPECT_EQ(pdu.dcs, row.coding == kSmsGsm7 ? 0 : 8);
            EXPECT_EQ(units_of(pdu.text).size(), row.pieces[k]);
            joined += pdu.text;
        }
        EXPECT_EQ(joined, row.text);
    }
}

TEST_F(SmsFlow, FailingMiddleRecipientSendsNoDuplicates)
{
    // The second number's submit is refused every time.
    static const uint16_t kHi[] = {'h', 'i'};
    char pdu[400];
    const int len = build_submit_pdu("+22222", kHi, 2, kSmsGsm7, pdu, sizeof pdu);
    ASSERT_GT(len, 0);
    const std::string refused = "AT+CMGS=" + std::to_string(submit_cmgs_length(len));
    ASSERT_TRUE(start(R"("answers": {")" + refused + R"(": "\r\n+CMS ERROR: 500\r\n"})",
                            0x12D1, 0x1001));
    set_str(0x801E2801 + kSlot, "hi");
    set_str(0x801E2701 + kSlot, "+111; +222 22;+3333333");
    request("/tmp/sms_send", "2");
    sms_signal_work(1);
    EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), "-5\n");
    EXPECT_EQ(key_int(0x801E2C20 + kSlot), 2);
    EXPECT_EQ(sms_send_retries(), 3);
    // The submits made for each number (a refused submit's payload is not
    // taken by the modem as one).
    auto submits = [this](const char *number) {
        char hex[400];
        const int n = build_submit_pdu(number, kHi, 2, kSmsGsm7, hex, sizeof hex);
        const std::string command = "AT+CMGS=" + std::to_string(submit_cmgs_length(n));
        int count = 0;
        for (const std::string &c : commands())
            count += c == command ? 1 : 0;
        return count;
    };
    EXPECT_EQ(submits("+111"), 1);   // the first number got its message once
    EXPECT_EQ(submits("+22222"), 3); // three tries at the failing one
    EXPECT_EQ(submits("+3333333"), 0);
    int accepted = 0;
    for (const std::string &p : payloads()) {
        SmsPdu pdu{};
        accepted += decode_pdu(p.data(), p.size(), -1, &pdu) == 0 && std::strcmp(pdu.address, "+111") == 0;
    }
    EXPECT_EQ(accepted, 1);

    // The counter is spent: the next send ends at its first error.
    request("/tmp/sms_send", "2");
    set_str(0x801E2701 + kSlot, "+22222");
    sms_signal_work(1);
    EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), "-5\n");
    EXPECT_EQ(submits("+22222"), 4);
}

TEST_F(SmsFlow, BadRecipientsAndTextsNeverReachTheModem)
{
    ASSERT_TRUE(start("", 0x12D1, 0x1001));
    set_str(0x801E2801 + kSlot, "hi");
    set_str(0x801E2701 + kSlot, "+49\"\r\nAT+CFUN=0;12345678901234567890123456");
    request("/tmp/sms_send", "2");
    sms_signal_work(1);
    EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), std::to_string(kSmsBadNumber) + "\n");
    EXPECT_EQ(key_int(0x801E2C20 + kSlot), 2);
    EXPECT_TRUE(commands().empty());
    // Text that is not UTF-8.
    set_str(0x801E2801 + kSlot, "\xff\xfe");
    set_str(0x801E2701 + kSlot, "+4911");
    request("/tmp/sms_send", "2");
    sms_signal_work(1);
    EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), std::to_string(kSmsBadFirstChar) + "\n");
    EXPECT_TRUE(commands().empty());
}

TEST_F(SmsFlow, RequestsOfOtherModemsAndStrangeFilesAreLeftAlone)
{
    ASSERT_TRUE(start("", 0x12D1, 0x1001));
    set_str(0x801E2801 + kSlot, "hi");
    set_str(0x801E2701 + kSlot, "+4911");
    request("/tmp/sms_send", "4\n"); // another daemon's modem
    sms_signal_work(1);
    EXPECT_EQ(file("/tmp/sms_send"), "4\n");
    // A link in place of the request file is never followed.
    std::filesystem::remove(root() + "/tmp/sms_send");
    write("/elsewhere", "2\n");
    std::filesystem::create_symlink(root() + "/elsewhere", root() + "/tmp/sms_send");
    sms_signal_work(1);
    EXPECT_TRUE(commands().empty());
    std::filesystem::remove(root() + "/tmp/sms_send");
    // Not a number, or too long.
    for (const char *text : {"2x", "", "22222222222222222222"}) {
        request("/tmp/sms_send", text);
        sms_signal_work(1);
        EXPECT_TRUE(commands().empty()) << text;
    }
}

TEST_F(SmsFlow, DeleteService)
{
    ASSERT_TRUE(start("", 0x12D1, 0x1001));
    request("/tmp/sms_delete", "2");
    request("/tmp/delete_index", "17\n");
    sms_signal_work(1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"AT+CMGD=17"}));
    EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), "21\n");
    EXPECT_EQ(file("/tmp/sms_delete"), "<missing>");
    EXPECT_EQ(file("/tmp/delete_index"), "<missing>");
    // An index that is not a number is never sent.
    request("/tmp/sms_delete", "2");
    request("/tmp/delete_index", "1;AT+CFUN=0");
    sms_signal_work(1);
    EXPECT_EQ(commands().size(), 1u);
    EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), "22\n");
}

TEST_F(SmsFlow, AtRequestRecordIsAnsweredInPlace)
{
    ASSERT_TRUE(start(R"("csq": "21,99")", 0x12D1, 0x1001));
    const std::vector<unsigned char> rec = at_record("/dev/ttyUSB1", "AT+CSQ\r", 0, 300000);
    write("/tmp/atcmd_request", std::string(rec.begin(), rec.end()));
    request("/tmp/ussd_wait", "");
    sms_signal_work(1);
    EXPECT_EQ(file("/tmp/ussd_wait"), "<missing>");
    const std::string back = file("/tmp/atcmd_request");
    ASSERT_EQ(back.size(), kAtRequestSize);
    EXPECT_NE(std::string(back.data() + 160).find("+CSQ: 21,99"), std::string::npos);
    int32_t result = 0;
    std::memcpy(&result, back.data() + 8360, 4);
    EXPECT_GT(result, 0);
    // Another modem's record stays for its daemon; a short record is refused.
    const std::vector<unsigned char> other = at_record("/dev/ttyUSB4", "AT+CSQ\r", 0, 300000);
    write("/tmp/atcmd_request", std::string(other.begin(), other.end()));
    request("/tmp/pcontrol_wait", "");
    sms_signal_work(1);
    EXPECT_EQ(file("/tmp/pcontrol_wait"), "");
    write("/tmp/atcmd_request", std::string(rec.begin(), rec.end() - 1));
    sms_signal_work(1);
    EXPECT_EQ(file("/tmp/pcontrol_wait"), "");
    EXPECT_EQ(commands().size(), 1u);
}

// ---- CDMA2000 cards ----

TEST_F(SmsFlow, CdmaSendsTextAndUcs2Payloads)
{
    ASSERT_TRUE(start(R"("family": "cdma2000")", 0x19D2, 0xFFED));
    set_str(0x801E2801 + kSlot, "hello");
    set_str(0x801E2701 + kSlot, "+4911");
    request("/tmp/sms_send", "2");
    sms_signal_work(1);
    EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), "0\n");
    EXPECT_EQ(commands(), (std::vector<std::string>{"ATE1", "AT+CMGF=1", "AT^HSMSSS=0,0,1,0",
                                                    "AT^HCMGS=\"4911\"", "hello\\x1a"}));
    // UCS-2: the units high byte first, then NUL and Ctrl-Z.
    set_str(0x801E2801 + kSlot, "\u4e2d\u6587");
    request("/tmp/sms_send", "2");
    sms_signal_work(1);
    EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), "0\n");
    const std::vector<std::string> c = commands();
    ASSERT_EQ(c.size(), 10u);
    EXPECT_EQ(c[7], "AT^HSMSSS=0,0,6,0");
    EXPECT_EQ(c[9], "N-e\\x87\\x00\\x1a");
    // This kind does not write the 3GPP send status.
    EXPECT_EQ(key_int(0x801E2C20 + kSlot), -12345);
    // Text that would end the payload early and reach the card as a command.
    for (const char *bad : {"hi\x1a" "AT+CFUN=0\r", "hi\x1b" "AT+CFUN=0\r",
                            "\u4e00\u1a2b" "AT+CFUN=0\r"}) {
        set_str(0x801E2801 + kSlot, bad);
        request("/tmp/sms_send", "2");
        sms_signal_work(1);
        EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), std::to_string(kSmsBadChar) + "\n");
        EXPECT_EQ(commands().size(), 10u);
    }
}

TEST_F(SmsFlow, CdmaLongTextGoesInPiecesOfWholeCharacters)
{
    ASSERT_TRUE(start(R"("family": "cdma2000")", 0x19D2, 0xFFED));
    std::string text = "a";
    for (int k = 0; k < 100; ++k)
        text += "\u00e9"; // in the GSM alphabet, two bytes in UTF-8
    set_str(0x801E2801 + kSlot, text);
    set_str(0x801E2701 + kSlot, "4911");
    request("/tmp/sms_send", "2");
    sms_signal_work(1);
    EXPECT_EQ(file("/var/sms_1/err_msg_from_modemwatch"), "0\n");
    const std::vector<std::string> sent = payloads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 159u); // 160 would split a character
    EXPECT_EQ(sent[0] + sent[1], text);
}

TEST_F(SmsFlow, CdmaListingReadsEachMessage)
{
    const std::string hcmgr = "\r\n^HCMGR:13800138000,2014,06,26,21,36,30,0,1,5,0,0,0,1\r\nhello\x1a\r\n\r\nOK\r\n";
    ASSERT_TRUE(start(
        R"("family": "cdma2000", "answers": {"AT^HCMGL=0": "\r\n^HCMGL:4,0,0,0,0\r\n^HCMGL:x,0\r\n^HCMGL:9,0,0,0,0\r\n\r\nOK\r\n", "AT^HCMGR=4": )" +
            json_string(hcmgr) + R"(, "AT^HCMGR=9": "\r\nERROR\r\n"})",
        0x1C9E, 0x9E00));
    write("/var/config/imsi_1", "460001234567890\n");
    sms_check(1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"AT^HCMGL=1", "AT^HCMGL=0", "AT^HCMGR=4",
                                                    "AT^HCMGR=9"}));
    const std::vector<SmsRecord> t = info();
    ASSERT_FALSE(t.empty());
    const SmsRecord *r = by_index(t.data(), 4);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "hello");
    EXPECT_STREQ(r->sender, "+13800138000");
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(used(t.data()), 1);
    EXPECT_EQ(key_int(0x801E2501 + kSlot), 1);
    EXPECT_EQ(read_word(0), 1 << 4);
}

} // namespace
