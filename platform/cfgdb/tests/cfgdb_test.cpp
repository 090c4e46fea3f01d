// Behaviour of the configuration database client: flags, handles, the walk
// and bad input.
#include "cfgdb.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Registers the cleanup environment at static initialisation, so the temporary ROUTER_ROOT is
// removed once the binary ends; the pointer is kept only so the call has somewhere to go.
auto *const cleanup = ::testing::AddGlobalTestEnvironment(new RouterRootCleanup);

using Bytes = std::vector<unsigned char>;

// Each test built on this fixture gets its own fresh database root and one open handle; handles
// are positive, so a handle of 0 means SetUp never opened one and TearDown skips the close.
class CfgDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fresh_db_root();
        fd_ = open_cfgdb(root_.c_str(), 0);
        ASSERT_GT(fd_, 0);
    }
    void TearDown() override
    {
        if (fd_ > 0) {
            EXPECT_EQ(close_cfgdb(fd_), 0);
        }
    }
    // A failed ASSERT inside this void helper returns only from put, so the calling test carries
    // on and reports whatever follows.
    void put(unsigned int key, const Bytes &v)
    {
        ASSERT_EQ(write_cfgdb(fd_, key, v.data(), static_cast<int>(v.size()), 0), static_cast<int>(v.size()));
    }
    std::string root_;
    int fd_ = 0;
};

// Copies the value in host byte order, the order the database keeps integers in; on a
// little-endian host ne32(0x2A) gives {0x2A, 0, 0, 0}.
Bytes ne32(uint32_t v)
{
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

Bytes ne16(uint16_t v)
{
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}

// Takes a by value so it can append b to that copy and return it without touching the caller's
// vector.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With with_nul the terminating 0 is kept, so "ab" gives 3 bytes; without it, 2.
Bytes str_bytes(const char *s, bool with_nul = true)
{
    Bytes b(s, s + std::strlen(s));
    if (with_nul)
        b.push_back(0);
    return b;
}

// Read flags: what the caller's buffer holds and what the call returns.
struct ReadCase {
    const char *name;
    bool present;
    Bytes stored;
    int rflags;
    int size;
    // Either the value's stored length or a CDB_RC_ code; a plain read of the 7-byte "abcdef" into
    // 3 bytes still returns 7.
    int want_rc;
    Bytes want_buf; // the whole buffer after the call (starts as 0xAA bytes)
};

TEST_F(CfgDb, ReadFlagsTable)
{
    // Integers in host order, as the database keeps them.
    const Bytes i32 = ne32(0x2A);
    // 0xFFFE is -2 as a 16-bit signed number, which is why SNUM widens it to 0xFFFFFFFE while UNUM
    // would give 0x0000FFFE.
    const Bytes neg16 = ne16(0xFFFE);
    const ReadCase cases[] = {
        {"missing, plain: untouched", false, {}, 0, 4, CDB_RC_NOID, {0xAA, 0xAA, 0xAA, 0xAA}},
        {"missing, ZERO reads 0", false, {}, CDB_R_ZERO, 4, CDB_RC_NOID, {0, 0, 0, 0}},
        {"missing, 0xFF reads -1", false, {}, CDB_R_0xFF, 4, CDB_RC_NOID, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"missing, ZSTR reads \"\"", false, {}, CDB_R_ZSTR, 3, CDB_RC_NOID, {0, 0xAA, 0xAA}},
        {"int, plain", true, i32, 0, 4, 4, i32},
        {"int into larger buffer", true, i32, 0, 6, 4, cat(i32, {0xAA, 0xAA})},
        {"int, EXPAND zeroes the rest", true, i32, CDB_R_EXPAND, 6, 4, cat(i32, {0, 0})},
        {"long value, plain: cut, length returned", true, str_bytes("abcdef"), 0, 3, 7, {'a', 'b', 'c'}},
        {"long value, TRUNC", true, str_bytes("abcdef"), CDB_R_TRUNC, 3, 7, {'a', 'b', 'c'}},
        {"string fits, ZSTR", true, str_bytes("ab"), CDB_R_ZSTR, 4, 3, {'a', 'b', 0, 0xAA}},
        {"string without NUL, ZSTR", true, str_bytes("ab", false), CDB_R_ZSTR, 4, 2, {'a', 'b', 0, 0xAA}},
        {"string too long, ZSTR: error, \"\"", true, str_bytes("abcdef"), CDB_R_ZSTR, 4, CDB_RC_BUFFER,
         {0, 0xAA, 0xAA, 0xAA}},
        {"string too long, TRUNCZ cut", true, str_bytes("abcdef"), CDB_R_ZSTR | CDB_R_TRUNCZ, 4, 7,
         {'a', 'b', 'c', 0}},
        {"string, ZERO|ZSTR", true, str_bytes("a"), CDB_R_ZERO | CDB_R_ZSTR, 4, 2, {'a', 0, 0, 0}},
        {"UNUM widens 1 byte", true, {0xFE}, CDB_R_UNUM, 4, 1, ne32(0xFE)},
        {"SNUM widens 2 bytes", true, neg16, CDB_R_SNUM, 4, 2, ne32(0xFFFFFFFE)},
        {"UNUM narrows 4 to 2", true, ne32(0x1234), CDB_R_UNUM, 2, 4, ne16(0x1234)},
        {"UNUM does not fit", true, ne32(0x10000), CDB_R_UNUM, 2, CDB_RC_BUFFER, {0xAA, 0xAA}},
        {"UNUM of a 3-byte value", true, {1, 2, 3}, CDB_R_UNUM, 4, CDB_RC_BUFFER, {0xAA, 0xAA, 0xAA, 0xAA}},
        {"UNUM into 3 bytes", true, i32, CDB_R_UNUM, 3, CDB_RC_EINVAL, {0xAA, 0xAA, 0xAA}},
        {"tool bit ignored", true, i32, CDB_F_TOOL, 4, 4, i32},
        {"unknown flag", true, i32, 0x0010, 4, CDB_RC_EINVAL, {0xAA, 0xAA, 0xAA, 0xAA}},
        {"empty value", true, {}, 0, 2, 0, {0xAA, 0xAA}},
    };
    // Each case gets its own key from 0x101 upward in a fresh root, so keys of cases with present
    // false were never written and read as missing.
    unsigned int key = 0x100;
    for (const auto &c : cases) {
        ++key;
        if (c.present)
            put(key, c.stored);
        // The 0xAA fill makes every byte the read did not touch visible in want_buf, e.g. the last
        // two bytes of "int into larger buffer".
        Bytes buf(static_cast<size_t>(c.size), 0xAA);
        EXPECT_EQ(read_cfgdb(fd_, key, buf.data(), c.size, c.rflags), c.want_rc) << c.name;
        EXPECT_EQ(buf, c.want_buf) << c.name;
    }
}

// Write flags: what is stored and what the call returns.
struct WriteCase {
    const char *name;
    Bytes data;
    int size;
    int wflags;
    int want_rc;
    Bytes want_stored;
};

TEST_F(CfgDb, WriteFlagsTable)
{
    const WriteCase cases[] = {
        {"plain bytes", {1, 2, 3}, 3, 0, 3, {1, 2, 3}},
        {"ZERO and 0xFF are plain", {1, 2}, 2, CDB_W_ZERO | CDB_W_0xFF, 2, {1, 2}},
        {"ZSTR stops at the NUL", str_bytes("ab"), 8, CDB_W_ZSTR, 3, str_bytes("ab")},
        {"ZSTR without NUL in size: size bytes", str_bytes("abcdef"), 4, CDB_W_ZSTR, 4, str_bytes("abcd", false)},
        {"ZSTR with the NUL as byte size", str_bytes("abc"), 4, CDB_W_ZSTR, 4, str_bytes("abc")},
        {"empty value", {}, 0, 0, 0, {}},
        {"UNUM of size 2", {7, 0}, 2, CDB_W_UNUM, 2, {7, 0}},
        {"UNUM of size 3", {7, 0, 0}, 3, CDB_W_UNUM, CDB_RC_EINVAL, {9}},
        {"unknown flag", {1}, 1, 0x1000, CDB_RC_EINVAL, {9}},
        {"negative size", {1}, -1, 0, CDB_RC_EINVAL, {9}},
    };
    // Keys start at 0x201, clear of any key the read table uses.
    unsigned int key = 0x200;
    for (const auto &c : cases) {
        ++key;
        // Writing {9} first means a rejected write must leave exactly {9}, which is the
        // want_stored of every EINVAL case.
        put(key, {9}); // an old value that a failed write must keep
        Bytes data = c.data;
        // Padding to at least 8 bytes keeps a write that may read up to size bytes inside the
        // vector: "ZSTR stops at the NUL" has 3 bytes and size 8, is padded to 8, and stores only
        // the 3.
        data.resize(std::max<size_t>(data.size(), 8));
        EXPECT_EQ(write_cfgdb(fd_, key, data.data(), c.size, c.wflags), c.want_rc) << c.name;
        Bytes got(64);
        // A plain read of up to 64 bytes returns the stored length, which the resize then uses to
        // cut got to just the stored bytes.
        int n = read_cfgdb(fd_, key, got.data(), 64, 0);
        ASSERT_GE(n, 0) << c.name;
        got.resize(static_cast<size_t>(n));
        EXPECT_EQ(got, c.want_stored) << c.name;
    }
}

// RMID deletes a key and returns NOID when the key is already gone; EDIT only changes an existing
// key and returns NOID for a missing one.
TEST_F(CfgDb, RemoveAndEdit)
{
    put(0x10, {1});
    EXPECT_EQ(write_cfgdb(fd_, 0x10, nullptr, 0, CDB_W_RMID), 0);
    EXPECT_EQ(read_cfgdb(fd_, 0x10, nullptr, 0, 0), CDB_RC_NOID);
    EXPECT_EQ(write_cfgdb(fd_, 0x10, nullptr, 0, CDB_W_RMID), CDB_RC_NOID);
    const unsigned char v = 5;
    EXPECT_EQ(write_cfgdb(fd_, 0x11, &v, 1, CDB_W_EDIT), CDB_RC_NOID);
    put(0x11, {1});
    EXPECT_EQ(write_cfgdb(fd_, 0x11, &v, 1, CDB_W_EDIT), 1);
}

// A value of exactly CDB_MAX_VALUE bytes is accepted, one byte more is refused with CDB_RC_BUFFER,
// and the read afterwards shows the old value is still whole.
TEST_F(CfgDb, SizeLimitIsKeptAndOverLimitChangesNothing)
{
    Bytes big(CDB_MAX_VALUE, 0x5A);
    put(0x20, big);
    Bytes too_big(CDB_MAX_VALUE + 1, 0x11);
    EXPECT_EQ(write_cfgdb(fd_, 0x20, too_big.data(), static_cast<int>(too_big.size()), 0), CDB_RC_BUFFER);
    Bytes got(CDB_MAX_VALUE + 8);
    EXPECT_EQ(read_cfgdb(fd_, 0x20, got.data(), static_cast<int>(got.size()), 0), CDB_MAX_VALUE);
    got.resize(CDB_MAX_VALUE);
    EXPECT_EQ(got, big);
}

TEST_F(CfgDb, BadArguments)
{
    EXPECT_EQ(read_cfgdb(fd_, 1, nullptr, 4, 0), CDB_RC_EINVAL);
    EXPECT_EQ(write_cfgdb(fd_, 1, nullptr, 4, 0), CDB_RC_EINVAL);
    unsigned int key = 0;
    EXPECT_EQ(dump_cfgdb(fd_, &key, nullptr, 4), CDB_RC_EINVAL);
    EXPECT_EQ(dump_cfgdb(fd_, nullptr, nullptr, 0), CDB_RC_EINVAL);
    char b[4];
    // Every one of these handle values is rejected with CDB_RC_BADFD by read, write and close
    // alike, including CDB_MAX_HANDLES + 1, which is past the top of the handle range.
    for (int bad : {0, -1, CDB_MAX_HANDLES + 1, 63}) {
        EXPECT_EQ(read_cfgdb(bad, 1, b, 4, 0), CDB_RC_BADFD) << bad;
        EXPECT_EQ(write_cfgdb(bad, 1, b, 4, 0), CDB_RC_BADFD) << bad;
        EXPECT_EQ(close_cfgdb(bad), CDB_RC_BADFD) << bad;
    }
    // Open refuses the flag value 0x0001 and an empty root with CDB_RC_EINVAL.
    EXPECT_EQ(open_cfgdb(root_.c_str(), 0x0001), CDB_RC_EINVAL);
    EXPECT_EQ(open_cfgdb("", 0), CDB_RC_EINVAL);
}

TEST_F(CfgDb, HandlesAreIndependentAndClosedOnce)
{
    int second = open_cfgdb(root_.c_str(), 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, fd_);
    put(0x30, {3});
    unsigned char v = 0;
    EXPECT_EQ(read_cfgdb(second, 0x30, &v, 1, 0), 1);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(close_cfgdb(second), 0);
    // A second close of the same handle and any use after closing report CDB_RC_BADFD.
    EXPECT_EQ(close_cfgdb(second), CDB_RC_BADFD);
    EXPECT_EQ(read_cfgdb(second, 0x30, &v, 1, 0), CDB_RC_BADFD);

    // Opens until a call fails; with only fd_ still open the count reached is CDB_MAX_HANDLES - 1,
    // so the process holds at most CDB_MAX_HANDLES handles, and the ASSERT_LE stops the loop if
    // the limit never comes.
    std::vector<int> more;
    for (;;) {
        int h = open_cfgdb(root_.c_str(), 0);
        if (h < 0) {
            EXPECT_EQ(h, CDB_RC_OPENED);
            break;
        }
        more.push_back(h);
        ASSERT_LE(more.size(), static_cast<size_t>(CDB_MAX_HANDLES));
    }
    EXPECT_EQ(more.size(), static_cast<size_t>(CDB_MAX_HANDLES - 1));
    for (int h : more)
        EXPECT_EQ(close_cfgdb(h), 0);
}

TEST(CfgDbOpen, RootsAndOpenFlags)
{
    const std::string base = fresh_db_root();
    // A missing directory and a plain file both fail as roots with CDB_RC_OPENFAIL, and EXCL does
    // not change that for the file.
    EXPECT_EQ(open_cfgdb((base + "/missing").c_str(), 0), CDB_RC_OPENFAIL);
    std::ofstream(base + "/file") << "x";
    EXPECT_EQ(open_cfgdb((base + "/file").c_str(), 0), CDB_RC_OPENFAIL);
    EXPECT_EQ(open_cfgdb((base + "/file").c_str(), CDB_O_EXCL), CDB_RC_OPENFAIL);

    // EXCL creates the root, and refuses one that holds a database.
    const std::string made = base + "/new/db";
    // EXCL makes the missing parents as well, since neither "new" nor "db" exists before this
    // call.
    int fd = open_cfgdb(made.c_str(), CDB_O_EXCL);
    ASSERT_GT(fd, 0);
    const unsigned int settings = 0x1234, status = 0x80001234;
    const int one = 1;
    EXPECT_EQ(write_cfgdb(fd, settings, &one, 4, 0), 4);
    EXPECT_EQ(write_cfgdb(fd, status, &one, 4, 0), 4);
    EXPECT_EQ(open_cfgdb(made.c_str(), CDB_O_EXCL), CDB_RC_OPENFAIL);

    // TRUNC empties both stores.
    int fd2 = open_cfgdb(made.c_str(), CDB_O_TRUNC);
    ASSERT_GT(fd2, 0);
    // Reads go through the older handle fd, showing that TRUNC on fd2 emptied both the settings
    // key and the status key for every handle on the root.
    EXPECT_EQ(read_cfgdb(fd, settings, nullptr, 0, 0), CDB_RC_NOID);
    EXPECT_EQ(read_cfgdb(fd, status, nullptr, 0, 0), CDB_RC_NOID);
    EXPECT_EQ(close_cfgdb(fd), 0);
    EXPECT_EQ(close_cfgdb(fd2), 0);

    // Not a database: the data file is garbage.
    const std::string junk = base + "/junk";
    std::filesystem::create_directories(junk);
    // An 8192-byte file of 'j' characters in place of data.mdb makes the open fail rather than be
    // taken as a database.
    std::ofstream(junk + "/data.mdb") << std::string(8192, 'j');
    EXPECT_EQ(open_cfgdb(junk.c_str(), 0), CDB_RC_OPENFAIL);
}

// A root stays open in the process after its last handle is closed; opening
// it again finds it, and a root removed and made again is opened afresh.
TEST(CfgDbOpen, ReopenFindsTheOpenRootOrTheNewDatabase)
{
    const std::string root = fresh_db_root();
    int fd = open_cfgdb(root.c_str(), 0);
    ASSERT_GT(fd, 0);
    const unsigned int key = 0x1234;
    int v = 7;
    ASSERT_EQ(write_cfgdb(fd, key, &v, 4, 0), 4);
    ASSERT_EQ(close_cfgdb(fd), 0);

    int a = open_cfgdb(root.c_str(), 0);
    int b = open_cfgdb(root.c_str(), 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    v = 0;
    EXPECT_EQ(read_cfgdb(b, key, &v, 4, 0), 4);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(close_cfgdb(a), 0);
    EXPECT_EQ(read_cfgdb(b, key, &v, 4, 0), 4) << "closing one handle leaves the other";
    EXPECT_EQ(close_cfgdb(b), 0);

    // After the root is deleted and made again, the open must find an empty database, so the key
    // reads as CDB_RC_NOID and not as the old 7.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    fd = open_cfgdb(root.c_str(), 0);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(read_cfgdb(fd, key, &v, 4, 0), CDB_RC_NOID);
    v = 8;
    ASSERT_EQ(write_cfgdb(fd, key, &v, 4, 0), 4);
    EXPECT_EQ(close_cfgdb(fd), 0);
    EXPECT_TRUE(std::filesystem::exists(root + "/data.mdb"));
    fd = open_cfgdb(root.c_str(), 0);
    v = 0;
    EXPECT_EQ(read_cfgdb(fd, key, &v, 4, 0), 4);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(close_cfgdb(fd), 0);
}

TEST(CfgDbOpen, DefaultRootIsBelowRouterRoot)
{
    const std::string rr = test_router_root();
    // A null root selects the default below ROUTER_ROOT: settings go to var/cfgdb and keys with
    // the top bit set go to var/run/cfgdb.
    int fd = open_cfgdb(nullptr, 0);
    ASSERT_GT(fd, 0);
    const int v = 77;
    EXPECT_EQ(write_cfgdb(fd, 0x300005, &v, 4, 0), 4);
    EXPECT_EQ(write_cfgdb(fd, 0x80300005, &v, 4, 0), 4);
    EXPECT_TRUE(std::filesystem::exists(rr + "/var/cfgdb/data.mdb"));
    EXPECT_TRUE(std::filesystem::exists(rr + "/var/run/cfgdb"));
    EXPECT_EQ(close_cfgdb(fd), 0);
}

TEST_F(CfgDb, DumpWalksAllKeysInAscendingOrder)
{
    // The keys are inserted out of order and include both ends of each half of the key space; each
    // value is the key's low byte followed by 1.
    const unsigned int keys[] = {0xFFFFFFFFu, 0x80000000u, 0, 7, 0x7FFFFFFFu, 0x80300001u, 0x300001};
    for (unsigned int k : keys) {
        put(k, {static_cast<unsigned char>(k & 0xFF), 1});
    }
    std::vector<unsigned int> seen;
    unsigned int key = 0;
    unsigned char buf[1];
    int n;
    // The one-byte buffer is smaller than each 2-byte value, yet dump still fills the first byte
    // and returns the full length; a walk started with key 0 returns key 0 itself first, and a
    // negative return ends the loop.
    while ((n = dump_cfgdb(fd_, &key, buf, sizeof buf)) >= 0) {
        EXPECT_EQ(n, 2); // the length, even if the buffer was smaller
        EXPECT_EQ(buf[0], key & 0xFF);
        seen.push_back(key);
        ASSERT_LE(seen.size(), 10u);
    }
    EXPECT_EQ(n, CDB_RC_NOID);
    const std::vector<unsigned int> want = {0, 7, 0x300001, 0x7FFFFFFFu, 0x80000000u, 0x80300001u, 0xFFFFFFFFu};
    EXPECT_EQ(seen, want);

    // A new walk starts over at key 0.
    key = 0;
    // Setting key back to 0 restarts the walk, so the first entry returned is key 0 again.
    ASSERT_EQ(dump_cfgdb(fd_, &key, buf, sizeof buf), 2);
    EXPECT_EQ(key, 0u);
}

TEST_F(CfgDb, DumpOfEmptyDatabaseEndsAtOnce)
{
    unsigned int key = 0;
    char buf[8];
    // With no entries the very first step of a walk returns CDB_RC_NOID.
    EXPECT_EQ(dump_cfgdb(fd_, &key, buf, sizeof buf), CDB_RC_NOID);
}

} // namespace
