// Reads and writes per second through the client library, beside bare LMDB
// doing the same work (one transaction per operation, same map flags).
#include "cfgdb.h"

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Each benchmark cycles through this many keys, so base + (i % 1024) walks keys base to base +
// 1023 and then wraps around.
constexpr unsigned int kKeys = 1024;

const std::string &bench_dir()
{
    // The directory is made once per process and the pointer is never freed, so the atexit handler
    // can still call bench_dir() during shutdown. ROUTER_ROOT must be set before the first
    // open_cfgdb, because the library places its status store under $ROUTER_ROOT/var/run/cfgdb.
    static const std::string *dir = [] {
        char tmpl[] = "/tmp/cfgdb-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        setenv("ROUTER_ROOT", tmpl, 1);
        std::atexit([] { std::filesystem::remove_all(bench_dir()); });
        return new std::string(tmpl);
    }();
    return *dir;
}

int cfgdb_handle()
{
    // A single handle is shared by every cfgdb benchmark. open_cfgdb returns a positive handle on
    // success, and anything at or below zero is an error code.
    static int fd = [] {
        std::string root = bench_dir() + "/cfgdb";
        std::filesystem::create_directories(root);
        int h = open_cfgdb(root.c_str(), 0);
        if (h <= 0)
            std::abort();
        return h;
    }();
    return fd;
}

struct BareLmdb {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
};

// A bare environment; no_sync mirrors the status store, sync the settings.
BareLmdb &bare(bool no_sync)
{
    // Index 1 holds the no-sync environment and index 0 the synced one. Each is opened on its
    // first use and stays open until the process exits.
    static BareLmdb envs[2];
    BareLmdb &b = envs[no_sync ? 1 : 0];
    if (b.env == nullptr) {
        std::string dir = bench_dir() + (no_sync ? "/bare-nosync" : "/bare-sync");
        std::filesystem::create_directories(dir);
        mdb_env_create(&b.env);
        mdb_env_set_mapsize(b.env, size_t{256} << 20);
        if (mdb_env_open(b.env, dir.c_str(), MDB_NOTLS | (no_sync ? MDB_NOSYNC : 0), 0600) != 0)
            std::abort();
        MDB_txn *txn;
        mdb_txn_begin(b.env, nullptr, 0, &txn);
        // MDB_INTEGERKEY gives the same key order the library uses for its stores.
        mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &b.dbi);
        mdb_txn_commit(txn);
    }
    return b;
}

void BM_cfgdb_write(benchmark::State &state)
{
    // Arg(1) sets bit 31 (0x80100000), which routes writes to the unsynced status store. Arg(0)
    // writes settings, which are synced at every commit.
    const unsigned int base = state.range(0) != 0 ? 0x80100000u : 0x00100000u;
    int fd = cfgdb_handle();
    unsigned int i = 0;
    int value = 0;
    for (auto _ : state) {
        // The value changes on every iteration because the library skips a write when the key
        // already holds the same bytes. Without this, nothing would be written or synced.
        ++value;
        // On success write_cfgdb returns the stored length, here 4.
        if (write_cfgdb(fd, base + (i++ % kKeys), &value, 4, 0) != 4)
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_cfgdb_read(benchmark::State &state)
{
    const unsigned int base = 0x80100000u;
    int fd = cfgdb_handle();
    int value = 1;
    // The status keys are filled in first, so every timed read finds its key.
    for (unsigned int k = 0; k < kKeys; ++k)
        write_cfgdb(fd, base + k, &value, 4, 0);
    unsigned int i = 0;
    for (auto _ : state) {
        int out;
        benchmark::DoNotOptimize(read_cfgdb(fd, base + (i++ % kKeys), &out, 4, 0));
    }
    state.SetItemsProcessed(state.iterations());
}

// A handle opened for one read and closed, on a root already open in the
// process (what a program that opens per call pays).
void BM_cfgdb_open_read_close(benchmark::State &state)
{
    const std::string root = bench_dir() + "/cfgdb";
    // This opens the root ahead of the loop, so each open_cfgdb inside it takes the fast path for
    // an already-open root: one stat() of its data file.
    cfgdb_handle();
    for (auto _ : state) {
        const int fd = open_cfgdb(root.c_str(), 0);
        int out;
        benchmark::DoNotOptimize(read_cfgdb(fd, 0x80100000u, &out, 4, 0));
        if (close_cfgdb(fd) != 0)
            state.SkipWithError("open failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_lmdb_write(benchmark::State &state)
{
    BareLmdb &b = bare(state.range(0) != 0);
    unsigned int i = 0;
    int value = 0;
    for (auto _ : state) {
        // The value changes each iteration for the same reason as in BM_cfgdb_write, keeping the
        // two write benchmarks comparable.
        ++value;
        unsigned int key = 0x00100000u + (i++ % kKeys);
        MDB_val k{4, &key}, v{4, &value};
        MDB_txn *txn;
        mdb_txn_begin(b.env, nullptr, 0, &txn);
        mdb_put(txn, b.dbi, &k, &v, 0);
        if (mdb_txn_commit(txn) != 0)
            state.SkipWithError("commit failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_lmdb_read(benchmark::State &state)
{
    BareLmdb &b = bare(true);
    int value = 1;
    for (unsigned int k = 0; k < kKeys; ++k) {
        unsigned int key = 0x00100000u + k;
        MDB_val kv{4, &key}, v{4, &value};
        MDB_txn *txn;
        mdb_txn_begin(b.env, nullptr, 0, &txn);
        mdb_put(txn, b.dbi, &kv, &v, 0);
        mdb_txn_commit(txn);
    }
    unsigned int i = 0;
    for (auto _ : state) {
        unsigned int key = 0x00100000u + (i++ % kKeys);
        MDB_val k{4, &key}, v;
        MDB_txn *txn;
        // Each read runs in its own read-only transaction, matching the one-transaction-per-call
        // model of read_cfgdb.
        mdb_txn_begin(b.env, nullptr, MDB_RDONLY, &txn);
        int out = 0;
        if (mdb_get(txn, b.dbi, &k, &v) == 0)
            std::memcpy(&out, v.mv_data, 4);
        mdb_txn_abort(txn);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

// Argument: 0 = setting (synced), 1 = status (volatile).
BENCHMARK(BM_cfgdb_write)->Arg(0)->Arg(1)->UseRealTime();
// Wall-clock time is measured, so waits for disk syncs at commit count toward each iteration.
BENCHMARK(BM_lmdb_write)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_cfgdb_read);
BENCHMARK(BM_cfgdb_open_read_close);
BENCHMARK(BM_lmdb_read);

} // namespace

BENCHMARK_MAIN();
