// Many writers and readers at once, a writer killed in the middle of a burst,
// and a reboot: every read sees a whole value, settings survive, status keys
// do not survive a reboot.
#include "cfgdb.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

auto *const cleanup = ::testing::AddGlobalTestEnvironment(new RouterRootCleanup);

uint32_t fnv32(const unsigned char *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// A value that carries its own check: sequence number, payload, FNV-1a sum.
std::vector<unsigned char> make_value(uint32_t seq, std::mt19937 &rng)
{
    std::vector<unsigned char> v(8 + rng() % 900);
    std::memcpy(v.data(), &seq, 4);
    for (size_t i = 4; i + 4 < v.size(); ++i)
        v[i] = static_cast<unsigned char>(rng());
    uint32_t sum = fnv32(v.data(), v.size() - 4);
    std::memcpy(v.data() + v.size() - 4, &sum, 4);
    return v;
}

// Returns the sequence number of a whole value, or -1 for a torn one.
int64_t check_value(const unsigned char *v, int n)
{
    if (n < 8)
        return -1;
    uint32_t sum;
    std::memcpy(&sum, v + n - 4, 4);
    if (sum != fnv32(v, static_cast<size_t>(n) - 4))
        return -1;
    uint32_t seq;
    std::memcpy(&seq, v, 4);
    return seq;
}

unsigned int shared_key(unsigned int i)
{
    // Half settings, half status keys.
    return (i % 2 == 0 ? 0x00500000u : 0x80500000u) + i;
}

// One worker: reads and writes the shared keys; returns the torn reads seen.
int hammer(const std::string &root, unsigned int seed, int steps)
{
    int fd = open_cfgdb(root.c_str(), 0);
    if (fd <= 0)
        return 1000;
    std::mt19937 rng(seed);
    int torn = 0;
    std::vector<unsigned char> buf(2048);
    for (int i = 0; i < steps; ++i) {
        unsigned int key = shared_key(rng() % 16);
        bool status = (key & 0x80000000u) != 0;
        if (rng() % (status ? 2 : 8) == 0) {
            auto v = make_value(seed * 100000u + static_cast<uint32_t>(i), rng);
            if (write_cfgdb(fd, key, v.data(), static_cast<int>(v.size()), 0) != static_cast<int>(v.size()))
                ++torn;
        } else {
            int n = read_cfgdb(fd, key, buf.data(), static_cast<int>(buf.size()), 0);
            if (n != CDB_RC_NOID && check_value(buf.data(), n) < 0)
                ++torn;
        }
    }
    close_cfgdb(fd);
    return torn;
}

// Runs fn in a child process; returns its exit status (or 200 + signal).
template <typename Fn> pid_t spawn(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

int wait_status(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + WTERMSIG(st);
}

TEST(CfgDbConcurrency, ProcessesAndThreadsSeeOnlyWholeValues)
{
    const std::string root = fresh_db_root();
    std::vector<pid_t> kids;
    for (unsigned int p = 0; p < 6; ++p) {
        kids.push_back(spawn([&root, p] {
            std::atomic<int> torn{0};
            std::vector<std::thread> threads;
            for (unsigned int t = 0; t < 3; ++t)
                threads.emplace_back([&, t] { torn += hammer(root, p * 10 + t + 1, 600); });
            for (auto &th : threads)
                th.join();
            return torn.load() == 0 ? 0 : 1;
        }));
    }
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] { torn += hammer(root, 900 + t, 600); });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(torn.load(), 0);
    for (pid_t k : kids)
        EXPECT_EQ(wait_status(k), 0);
}

TEST(CfgDbConcurrency, FinishedWriteIsSeenByTheNextReadInAnotherProcess)
{
    const std::string root = fresh_db_root();
    int to_reader[2], to_writer[2];
    ASSERT_EQ(pipe(to_reader), 0);
    ASSERT_EQ(pipe(to_writer), 0);
    constexpr int kRounds = 200;
    pid_t reader = spawn([&] {
        int fd = open_cfgdb(root.c_str(), 0);
        int bad = 0;
        for (int i = 0; i < kRounds; ++i) {
            int sent;
            if (read(to_reader[0], &sent, sizeof sent) != sizeof sent)
                return 2;
            int got = -1;
            unsigned int key = i % 2 ? 0x80600000u : 0x600000u;
            if (read_cfgdb(fd, key, &got, 4, 0) != 4 || got != sent)
                ++bad;
            if (write(to_writer[1], &got, sizeof got) != sizeof got)
                return 2;
        }
        close_cfgdb(fd);
        return bad == 0 ? 0 : 1;
    });
    int fd = open_cfgdb(root.c_str(), 0);
    ASSERT_GT(fd, 0);
    for (int i = 0; i < kRounds; ++i) {
        unsigned int key = i % 2 ? 0x80600000u : 0x600000u;
        int v = i * 7 + 1;
        ASSERT_EQ(write_cfgdb(fd, key, &v, 4, 0), 4);
        ASSERT_EQ(write(to_reader[1], &v, sizeof v), static_cast<ssize_t>(sizeof v));
        int echo;
        ASSERT_EQ(read(to_writer[0], &echo, sizeof echo), static_cast<ssize_t>(sizeof echo));
    }
    EXPECT_EQ(wait_status(reader), 0);
    EXPECT_EQ(close_cfgdb(fd), 0);
}

// A writer that reports every finished write through a pipe.
int burst_writer(const std::string &root, int report_fd, uint32_t first_seq)
{
    int fd = open_cfgdb(root.c_str(), 0);
    if (fd <= 0)
        return 1;
    std::mt19937 rng(first_seq);
    for (uint32_t seq = first_seq;; ++seq) {
        auto v = make_value(seq, rng);
        unsigned int key = (seq % 2 ? 0x80700000u : 0x700000u) + seq % 32;
        if (write_cfgdb(fd, key, v.data(), static_cast<int>(v.size()), 0) != static_cast<int>(v.size()))
            return 1;
        if (write(report_fd, &seq, sizeof seq) != sizeof seq)
            return 1;
    }
}

// Checks every entry for wholeness and that the last reported write is there.
int verify_after_crash(const std::string &root, uint32_t last_seq)
{
    int fd = open_cfgdb(root.c_str(), 0);
    if (fd <= 0)
        return 10;
    std::vector<unsigned char> buf(2048);
    unsigned int key = 0;
    int n, entries = 0;
    while ((n = dump_cfgdb(fd, &key, buf.data(), static_cast<int>(buf.size()))) >= 0) {
        ++entries;
        if (check_value(buf.data(), n) < 0)
            return 11;
    }
    unsigned int last_key = (last_seq % 2 ? 0x80700000u : 0x700000u) + last_seq % 32;
    n = read_cfgdb(fd, last_key, buf.data(), static_cast<int>(buf.size()), 0);
    int64_t seq = check_value(buf.data(), n);
    if (seq < last_seq || (seq - last_seq) % 32 != 0)
        return 12;
    // The database still takes writes.
    std::mt19937 rng(last_seq);
    auto v = make_value(last_seq, rng);
    if (write_cfgdb(fd, 0x700100, v.data(), static_cast<int>(v.size()), 0) != static_cast<int>(v.size()))
        return 13;
    close_cfgdb(fd);
    return entries > 0 ? 0 : 14;
}

TEST(CfgDbCrash, WriterKilledMidBurstLeavesOnlyWholeValues)
{
    const std::string root = fresh_db_root();
    uint32_t next_seq = 1;
    for (int round = 0; round < 4; ++round) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t writer = spawn([&] {
            close(report[0]);
            return burst_writer(root, report[1], next_seq);
        });
        close(report[1]);
        uint32_t last = 0;
        const int wanted = 20 + round * 15;
        for (int got = 0; got < wanted; ++got)
            ASSERT_EQ(read(report[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
        kill(writer, SIGKILL);
        // Writes reported before the kill landed; take the newest of them.
        uint32_t more;
        while (read(report[0], &more, sizeof more) == sizeof more)
            last = more;
        close(report[0]);
        EXPECT_EQ(wait_status(writer), 200 + SIGKILL);
        pid_t checker = spawn([&] { return verify_after_crash(root, last); });
        EXPECT_EQ(wait_status(checker), 0) << "round " << round;
        next_seq = last + 1000;
    }
}

// What a child does with a handle it inherited: read what the parent wrote,
// write its own values, walk, and open one more handle on the same root.
// Returns 0 when all of it works.
int use_inherited(int fd, const std::string &root, int generation)
{
    int a = 0, b = 0;
    if (read_cfgdb(fd, 0x110, &a, 4, 0) != 4 || a != generation * 10)
        return 1;
    if (read_cfgdb(fd, 0x80000110u, &b, 4, 0) != 4 || b != generation * 10 + 1)
        return 2;
    a = (generation + 1) * 10;
    b = a + 1;
    if (write_cfgdb(fd, 0x110, &a, 4, 0) != 4 || write_cfgdb(fd, 0x80000110u, &b, 4, 0) != 4)
        return 3;
    unsigned int key = 0;
    int entries = 0;
    unsigned char buf[8];
    while (dump_cfgdb(fd, &key, buf, sizeof buf) >= 0)
        ++entries;
    if (entries != 2)
        return 4;
    int other = open_cfgdb(root.c_str(), 0);
    if (other <= 0 || read_cfgdb(other, 0x80000110u, &b, 4, 0) != 4 || b != a + 1 || close_cfgdb(other) != 0)
        return 5;
    return 0;
}

// A program that opens the database and then daemonises (fork, and fork
// again) keeps using the handle it opened first.
TEST(CfgDbFork, InheritedHandleWorksInChildAndGrandchild)
{
    const std::string root = fresh_db_root();
    int fd = open_cfgdb(root.c_str(), 0);
    ASSERT_GT(fd, 0);
    int a = 10, b = 11;
    ASSERT_EQ(write_cfgdb(fd, 0x110, &a, 4, 0), 4);
    ASSERT_EQ(write_cfgdb(fd, 0x80000110u, &b, 4, 0), 4);
    pid_t child = spawn([&] {
        if (int rc = use_inherited(fd, root, 1); rc != 0)
            return rc;
        pid_t grandchild = spawn([&] { return use_inherited(fd, root, 2); });
        const int st = wait_status(grandchild);
        if (st != 0)
            return 10 + st;
        return close_cfgdb(fd) == 0 ? 0 : 6;
    });
    EXPECT_EQ(wait_status(child), 0);
    // The parent's handle still works and sees the grandchild's writes.
    ASSERT_EQ(read_cfgdb(fd, 0x110, &a, 4, 0), 4);
    ASSERT_EQ(read_cfgdb(fd, 0x80000110u, &b, 4, 0), 4);
    EXPECT_EQ(a, 30);
    EXPECT_EQ(b, 31);
    EXPECT_EQ(close_cfgdb(fd), 0);
}

// A batch is one transaction: its writer reads its own writes through any
// handle, other threads see the values of before until it commits, a writer
// killed inside it leaves every setting as it was (status keys are written
// at once), and a nested commit waits for the outermost one.
TEST(CfgDbBatch, WholeOrNothingAcrossHandlesThreadsAndAKill)
{
    const std::string root = fresh_db_root();
    const unsigned int a = 0x120, b = 0x121, status = 0x80000120u;
    int fd = open_cfgdb(root.c_str(), 0);
    ASSERT_GT(fd, 0);
    int v = 1;
    ASSERT_EQ(write_cfgdb(fd, a, &v, 4, 0), 4);

    pid_t killed = spawn([&] {
        int h = open_cfgdb(root.c_str(), 0);
        int two = 2, three = 3, got = 0;
        if (begin_batch_cfgdb(h) != 0 || write_cfgdb(h, a, &two, 4, 0) != 4 || write_cfgdb(h, b, &three, 4, 0) != 4 ||
            write_cfgdb(h, status, &three, 4, 0) != 4)
            return 1;
        int other = open_cfgdb(root.c_str(), 0); // another handle, same thread
        if (read_cfgdb(other, a, &got, 4, 0) != 4 || got != 2)
            return 2;
        raise(SIGKILL); // a power cut before the batch ends
        return 3;
    });
    EXPECT_EQ(wait_status(killed), 200 + SIGKILL);
    v = 0;
    EXPECT_EQ(read_cfgdb(fd, a, &v, 4, 0), 4);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(read_cfgdb(fd, b, &v, 4, 0), CDB_RC_NOID);
    EXPECT_EQ(read_cfgdb(fd, status, &v, 4, 0), 4) << "status keys are not part of a batch";

    ASSERT_EQ(begin_batch_cfgdb(fd), 0);
    ASSERT_EQ(begin_batch_cfgdb(fd), 0); // nested
    v = 5;
    ASSERT_EQ(write_cfgdb(fd, a, &v, 4, 0), 4);
    ASSERT_EQ(write_cfgdb(fd, b, &v, 4, 0), 4);
    EXPECT_EQ(end_batch_cfgdb(fd, 1), 0);
    int seen = 0;
    std::thread([&] { (void)read_cfgdb(fd, a, &seen, 4, 0); }).join();
    EXPECT_EQ(seen, 1) << "another thread sees the values of before";
    EXPECT_EQ(wait_status(spawn([&] {
                  int h = open_cfgdb(root.c_str(), 0), got = 0;
                  return read_cfgdb(h, a, &got, 4, 0) == 4 && got == 1 ? 0 : 1;
              })),
              0);
    EXPECT_EQ(end_batch_cfgdb(fd, 1), 0);
    EXPECT_EQ(end_batch_cfgdb(fd, 1), CDB_RC_EINVAL) << "no batch left";
    EXPECT_EQ(wait_status(spawn([&] {
                  int h = open_cfgdb(root.c_str(), 0), x = 0, y = 0;
                  return read_cfgdb(h, a, &x, 4, 0) == 4 && x == 5 && read_cfgdb(h, b, &y, 4, 0) == 4 && y == 5 ? 0 : 1;
              })),
              0);

    // Ended with commit 0, nothing of it stays.
    ASSERT_EQ(begin_batch_cfgdb(fd), 0);
    v = 9;
    ASSERT_EQ(write_cfgdb(fd, a, &v, 4, 0), 4);
    EXPECT_EQ(end_batch_cfgdb(fd, 0), 0);
    EXPECT_EQ(read_cfgdb(fd, a, &v, 4, 0), 4);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(close_cfgdb(fd), 0);
}

// Whether this process maps the file at path.
bool maps_file(const std::string &path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

// trim_cfgdb closes a root no call and no batch uses; its handles stay valid
// and the next call opens it again, also while other threads read and write
// through their own handles and the trims go on.
TEST(CfgDbTrim, IdleRootsCloseAndReopenOnUse)
{
    const std::string root = fresh_db_root();
    const std::string data = std::filesystem::canonical(root).string() + "/data.mdb";
    int fd = open_cfgdb(root.c_str(), 0);
    ASSERT_GT(fd, 0);
    int v = 7;
    ASSERT_EQ(write_cfgdb(fd, 0x130, &v, 4, 0), 4);
    ASSERT_EQ(write_cfgdb(fd, 0x80000130u, &v, 4, 0), 4);
    EXPECT_GE(trim_cfgdb(), 1);
    EXPECT_FALSE(maps_file(data)) << "closed";
    v = 0;
    EXPECT_EQ(read_cfgdb(fd, 0x130, &v, 4, 0), 4);
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(maps_file(data)) << "opened again by the read";
    EXPECT_EQ(read_cfgdb(fd, 0x80000130u, &v, 4, 0), 4) << "the status store stays";

    ASSERT_EQ(begin_batch_cfgdb(fd), 0);
    v = 8;
    ASSERT_EQ(write_cfgdb(fd, 0x130, &v, 4, 0), 4);
    (void)trim_cfgdb();
    EXPECT_TRUE(maps_file(data)) << "a batch is open on it";
    EXPECT_EQ(end_batch_cfgdb(fd, 1), 0);
    (void)trim_cfgdb();
    EXPECT_EQ(read_cfgdb(fd, 0x130, &v, 4, 0), 4);
    EXPECT_EQ(v, 8);

    std::atomic<int> torn{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] { torn += hammer(root, 700 + t, 400); });
    std::thread trimmer([&] {
        while (!done)
            (void)trim_cfgdb();
    });
    for (auto &th : threads)
        th.join();
    done = true;
    trimmer.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(close_cfgdb(fd), 0);
}

TEST(CfgDbReboot, StatusKeysAreGoneSettingsStay)
{
    const std::string root = fresh_db_root();
    pid_t w = spawn([&] {
        int fd = open_cfgdb(root.c_str(), 0);
        int a = 11, b = 22;
        bool ok = write_cfgdb(fd, 0x100, &a, 4, 0) == 4 && write_cfgdb(fd, 0x80000100u, &b, 4, 0) == 4;
        return ok && close_cfgdb(fd) == 0 ? 0 : 1;
    });
    ASSERT_EQ(wait_status(w), 0);
    auto read_both = [&root](int want_setting, int want_status_rc) {
        return spawn([=] {
            int fd = open_cfgdb(root.c_str(), 0);
            int a = 0, b = 0;
            bool ok = read_cfgdb(fd, 0x100, &a, 4, 0) == 4 && a == want_setting;
            ok = ok && read_cfgdb(fd, 0x80000100u, &b, 4, 0) == want_status_rc;
            return ok ? 0 : 1;
        });
    };
    EXPECT_EQ(wait_status(read_both(11, 4)), 0);
    // A reboot: the volatile store below ROUTER_ROOT is gone.
    std::filesystem::remove_all(test_router_root() + "/var/run");
    EXPECT_EQ(wait_status(read_both(11, CDB_RC_NOID)), 0);
}

} // namespace
