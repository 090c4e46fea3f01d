// Configuration database client over LMDB.
//
// Storage: settings (bit 31 clear) live in an LMDB environment in the
// database root and are synced to disk at every commit, so a finished write
// survives a power cut and a crash never leaves a torn value. Status keys
// (bit 31 set) live in a second environment under $ROUTER_ROOT/var/run/cfgdb/
// (tmpfs on the router), opened without syncing: a reboot clears them.
//
// LMDB allows one environment per file per process, so handles that name the
// same root share one Db, which stays open for the rest of the process once
// opened (programs open and close handles often; reopening LMDB is costly).
// An open of a root that is already open in this process, named as it was
// named last, costs one stat() of its data file: the path checks, the
// directory creation and realpath() are skipped.
// Every call runs its own transaction, which makes the calls safe from any
// thread and any process.
//
// A batch (begin_batch_cfgdb) gathers the settings one thread writes on a
// root, through any handle, in memory of that thread; the thread reads them
// back from there, and ending the batch writes them all in one transaction,
// synced once. No LMDB lock is held meanwhile, so a batch never orders LMDB's
// writer lock before the caller's own locks.
//
// LMDB forbids using an environment in a child after fork(), so the child
// sets inherited environments aside and reopens the root on the first call
// that needs it: a handle opened before fork() keeps working in the child.

#include "cfgdb.h"

#include "router_root.h"

#include <lmdb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned int kStatusBit = 0x80000000u;
constexpr int kReadFlags = CDB_R_ZERO | CDB_R_0xFF | CDB_R_ZSTR | CDB_R_NONE | CDB_F_TOOL | CDB_R_TRUNC |
                           CDB_R_TRUNCZ | CDB_R_EXPAND | CDB_R_SNUM | CDB_R_UNUM;
constexpr int kWriteFlags = CDB_W_ZERO | CDB_W_0xFF | CDB_W_ZSTR | CDB_W_NONE | CDB_F_TOOL | CDB_W_RMID |
                            CDB_W_EDIT | CDB_W_SNUM | CDB_W_UNUM;
constexpr size_t kSettingsMapSize = size_t{256} << 20;
constexpr size_t kStatusMapSize = size_t{64} << 20;
constexpr mode_t kFileMode = 0600; // values include passwords

struct Store {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
};

struct Db {
    std::string root;       // canonical path of the database root
    std::string status_dir; // where its status store lives
    std::string named;      // the path open_cfgdb was last given for it
    dev_t data_dev = 0;     // the settings data file it has open
    ino_t data_ino = 0;
    Store settings;
    Store status;

    Db() = default;
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    ~Db()
    {
        if (status.env != nullptr)
            mdb_env_close(status.env);
        if (settings.env != nullptr)
            mdb_env_close(settings.env);
    }
};

struct Handle {
    std::shared_ptr<Db> db;
    bool walking = false; // a dump walk is in progress
    unsigned int walk_key = 0; // the key the walk returned last
};

// Process-wide state; `mu` guards all of it.
struct Registry {
    std::mutex mu;
    Handle handles[CDB_MAX_HANDLES];
    std::map<std::string, std::shared_ptr<Db>> dbs; // by canonical root
    // Environments inherited through fork(): LMDB forbids using or closing
    // them in the child, so they are kept here and never touched.
    std::vector<MDB_env *> orphans;
};

// A settings write of a batch, applied when the batch ends.
struct Pending {
    bool remove = false;
    std::vector<unsigned char> data;
};

// One open batch of this thread on one root. Holding the Db keeps the root
// open until the batch ends.
struct Batch {
    std::shared_ptr<Db> db;
    int depth = 0;       // begin_batch_cfgdb calls not yet ended
    bool failed = false; // ended with commit 0 inside: dropped
    std::map<unsigned int, Pending> writes;
};

thread_local std::vector<Batch> t_batches;

void forget_after_fork();

Registry &registry()
{
    static Registry *reg = [] {
        auto *r = new Registry;
        pthread_atfork([] { registry().mu.lock(); }, [] { registry().mu.unlock(); },
                       [] {
                           registry().mu.unlock();
                           forget_after_fork();
                       });
        return r;
    }();
    return *reg;
}

// Runs in the child after fork(): the inherited environments are set aside
// (neither used nor closed); handles and roots stay, and each root is opened
// again by ensure_open on its first use.
void forget_after_fork()
{
    Registry &reg = registry();
    for (auto &[root, db] : reg.dbs) {
        for (Store *s : {&db->settings, &db->status}) {
            if (s->env != nullptr)
                reg.orphans.push_back(s->env);
            s->env = nullptr;
        }
    }
    t_batches.clear(); // the parent ends its batches; the child has none
}

Store &store_for(Db &db, unsigned int key)
{
    return (key & kStatusBit) != 0 ? db.status : db.settings;
}

int mkdir_p(const std::string &path, mode_t mode)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

bool is_writable_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), W_OK | X_OK) == 0;
}

// The volatile store of a database root: one directory per root below
// $ROUTER_ROOT/var/run/cfgdb, named by a hash of the root's path.
std::string status_dir_for(const std::string &root)
{
    uint64_t h = 0xcbf29ce484222325ull; // FNV-1a
    for (unsigned char c : root) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char base[PATH_MAX];
    if (router_path(base, sizeof base, "/var/run/cfgdb") != 0)
        return {};
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(h));
    return std::string(base) + name;
}

int open_store(Store &s, const std::string &dir, size_t map_size, unsigned int env_flags)
{
    if (mdb_env_create(&s.env) != 0)
        return CDB_RC_OTHERS;
    int rc = mdb_env_set_mapsize(s.env, map_size);
    if (rc == 0)
        rc = mdb_env_set_maxreaders(s.env, 510);
    if (rc == 0)
        rc = mdb_env_open(s.env, dir.c_str(), env_flags | MDB_NOTLS, kFileMode);
    if (rc == 0) {
        int dead = 0;
        mdb_reader_check(s.env, &dead); // slots of killed processes
        // A read transaction: the open never waits for a writer (another
        // process's batch) and never takes LMDB's writer lock under the
        // registry mutex. The key order is stored by the first write
        // (begin_write).
        MDB_txn *txn = nullptr;
        rc = mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn);
        if (rc == 0) {
            rc = mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &s.dbi);
            mdb_txn_abort(txn);
        }
    }
    if (rc != 0) {
        mdb_env_close(s.env);
        s.env = nullptr;
        return CDB_RC_OPENFAIL;
    }
    return 0;
}

// Opens both stores of a Db that has none open (new, or inherited through
// fork). Called with the registry mutex held.
int ensure_open(Db &db)
{
    if (db.settings.env != nullptr && db.status.env != nullptr)
        return 0;
    if (db.status_dir.empty() || mkdir_p(db.status_dir, 0700) != 0)
        return CDB_RC_OPENFAIL;
    int rc = db.settings.env != nullptr ? 0 : open_store(db.settings, db.root, kSettingsMapSize, 0);
    if (rc == 0 && db.status.env == nullptr)
        rc = open_store(db.status, db.status_dir, kStatusMapSize, MDB_NOSYNC);
    return rc;
}

// Begins a write transaction of a store; its first commit stores the key
// order of a new store. 0 or an LMDB code.
int begin_write(Store &s, MDB_txn **txn)
{
    int rc = mdb_txn_begin(s.env, nullptr, 0, txn);
    if (rc == 0 && (rc = mdb_dbi_open(*txn, nullptr, MDB_INTEGERKEY, &s.dbi)) != 0)
        mdb_txn_abort(*txn);
    return rc;
}

int drop_all(Store &s)
{
    MDB_txn *txn = nullptr;
    if (begin_write(s, &txn) != 0)
        return CDB_RC_OTHERS;
    if (mdb_drop(txn, s.dbi, 0) != 0) {
        mdb_txn_abort(txn);
        return CDB_RC_OTHERS;
    }
    return mdb_txn_commit(txn) == 0 ? 0 : CDB_RC_OTHERS;
}

Batch *batch_of(const Db &db)
{
    for (Batch &b : t_batches)
        if (b.db.get() == &db)
            return &b;
    return nullptr;
}

// Finds the open Db of a handle, reopening it in a forked child; returns 0
// or a code.
int db_of_locked(Registry &reg, int handle, std::shared_ptr<Db> *db)
{
    if (handle < 1 || handle > CDB_MAX_HANDLES)
        return CDB_RC_BADFD;
    *db = reg.handles[handle - 1].db;
    if (!*db)
        return CDB_RC_BADFD;
    return ensure_open(**db);
}

int db_of(int handle, std::shared_ptr<Db> *db)
{
    Registry &reg = registry();
    std::lock_guard lock(reg.mu);
    return db_of_locked(reg, handle, db);
}

int begin_read(Store &s, MDB_txn **txn)
{
    int rc = mdb_txn_begin(s.env, nullptr, MDB_RDONLY, txn);
    if (rc == MDB_READERS_FULL) {
        int dead = 0;
        mdb_reader_check(s.env, &dead);
        rc = mdb_txn_begin(s.env, nullptr, MDB_RDONLY, txn);
    }
    return rc;
}

bool is_number_size(int n)
{
    return n == 1 || n == 2 || n == 4 || n == 8;
}

// Delivers a stored integer of 1, 2, 4 or 8 bytes as a number of size bytes.
int read_number(const unsigned char *data, size_t len, void *buf, int size, bool is_signed)
{
    if (!is_number_size(size))
        return CDB_RC_EINVAL;
    if (!is_number_size(static_cast<int>(len)))
        return CDB_RC_BUFFER;
    uint64_t u = 0;
    int64_t s = 0;
    switch (len) {
    case 1: {
        uint8_t v;
        std::memcpy(&v, data, 1);
        u = v;
        s = static_cast<int8_t>(v);
        break;
    }
    case 2: {
        uint16_t v;
        std::memcpy(&v, data, 2);
        u = v;
        s = static_cast<int16_t>(v);
        break;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, data, 4);
        u = v;
        s = static_cast<int32_t>(v);
        break;
    }
    default:
        std::memcpy(&u, data, 8);
        s = static_cast<int64_t>(u);
        break;
    }
    const int bits = size * 8;
    if (is_signed) {
        if (bits < 64) {
            const int64_t lo = -(int64_t{1} << (bits - 1));
            const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
            if (s < lo || s > hi)
                return CDB_RC_BUFFER;
        }
        u = static_cast<uint64_t>(s);
    } else if (bits < 64 && (u >> bits) != 0) {
        return CDB_RC_BUFFER;
    }
    switch (size) {
    case 1: {
        auto v = static_cast<uint8_t>(u);
        std::memcpy(buf, &v, 1);
        break;
    }
    case 2: {
        auto v = static_cast<uint16_t>(u);
        std::memcpy(buf, &v, 2);
        break;
    }
    case 4: {
        auto v = static_cast<uint32_t>(u);
        std::memcpy(buf, &v, 4);
        break;
    }
    default:
        std::memcpy(buf, &u, 8);
        break;
    }
    return static_cast<int>(len);
}

// Copies one stored value into the caller's buffer as the read flags say.
int deliver(const MDB_val &v, void *buf, int size, int rflags)
{
    const auto *data = static_cast<const unsigned char *>(v.mv_data);
    const size_t len = v.mv_size;
    auto *out = static_cast<unsigned char *>(buf);
    if ((rflags & (CDB_R_SNUM | CDB_R_UNUM)) != 0)
        return read_number(data, len, buf, size, (rflags & CDB_R_UNUM) == 0);
    if ((rflags & (CDB_R_ZSTR | CDB_R_TRUNCZ)) != 0) {
        if (size == 0)
            return CDB_RC_BUFFER;
        size_t n = strnlen(reinterpret_cast<const char *>(data), len);
        if (n + 1 > static_cast<size_t>(size)) {
            if ((rflags & CDB_R_TRUNCZ) == 0) {
                out[0] = '\0';
                return CDB_RC_BUFFER;
            }
            n = static_cast<size_t>(size) - 1;
        }
        std::memcpy(out, data, n);
        out[n] = '\0';
        if ((rflags & CDB_R_EXPAND) != 0)
            std::memset(out + n, 0, static_cast<size_t>(size) - n);
        return static_cast<int>(len);
    }
    const size_t n = len < static_cast<size_t>(size) ? len : static_cast<size_t>(size);
    if (n > 0)
        std::memcpy(out, data, n);
    if ((rflags & CDB_R_EXPAND) != 0 && n < static_cast<size_t>(size))
        std::memset(out + n, 0, static_cast<size_t>(size) - n);
    return static_cast<int>(len);
}

// Finds the first entry of one store whose key is at least `from`, copies it
// out and returns its length; CDB_RC_NOID when there is none.
int first_from(Store &s, unsigned int from, unsigned int *key, void *buf, int size)
{
    MDB_txn *txn = nullptr;
    if (begin_read(s, &txn) != 0)
        return CDB_RC_OTHERS;
    MDB_cursor *cur = nullptr;
    int rc = mdb_cursor_open(txn, s.dbi, &cur);
    if (rc != 0) {
        mdb_txn_abort(txn);
        return CDB_RC_OTHERS;
    }
    MDB_val k{sizeof from, &from};
    MDB_val v{0, nullptr};
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    int result = CDB_RC_NOID;
    if (rc == 0) {
        std::memcpy(key, k.mv_data, sizeof *key);
        result = deliver(v, buf, size, 0);
    } else if (rc != MDB_NOTFOUND) {
        result = CDB_RC_OTHERS;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    return result;
}

int free_slot(const Registry &reg)
{
    for (int i = 0; i < CDB_MAX_HANDLES; ++i)
        if (!reg.handles[i].db)
            return i;
    return -1;
}

// A new handle on a root open in this process under the path `dir`, whose
// data file is still the one it has open; 0 when there is none.
int open_known(const char *dir)
{
    char data_file[PATH_MAX];
    const int n = std::snprintf(data_file, sizeof data_file, "%s/data.mdb", dir);
    struct stat st;
    if (n < 0 || static_cast<size_t>(n) >= sizeof data_file || stat(data_file, &st) != 0)
        return 0;
    Registry &reg = registry();
    std::lock_guard lock(reg.mu);
    for (auto &[root, db] : reg.dbs) {
        if (db->named != dir || db->data_dev != st.st_dev || db->data_ino != st.st_ino)
            continue;
        if (ensure_open(*db) != 0)
            return 0;
        const int slot = free_slot(reg);
        if (slot < 0)
            return CDB_RC_OPENED;
        reg.handles[slot] = Handle{db, false, 0};
        return slot + 1;
    }
    return 0;
}

} // namespace

extern "C" int open_cfgdb(const char *root, int oflags)
{
    if ((oflags & ~CDB_O_TRUNC) != 0)
        return CDB_RC_EINVAL;
    std::string dir;
    if (root == nullptr) {
        char path[PATH_MAX];
        if (router_path(path, sizeof path, "/var/cfgdb") != 0)
            return CDB_RC_EINVAL;
        if (oflags == 0)
            if (int h = open_known(path); h != 0)
                return h;
        dir = path;
        if (mkdir_p(dir, 0700) != 0) // the router's first start
            return CDB_RC_OPENFAIL;
    } else {
        if (root[0] == '\0')
            return CDB_RC_EINVAL;
        if (oflags == 0)
            if (int h = open_known(root); h != 0)
                return h;
        dir = root;
        if ((oflags & CDB_O_EXCL) != 0 && mkdir_p(dir, 0700) != 0)
            return CDB_RC_OPENFAIL;
    }
    if (!is_writable_dir(dir))
        return CDB_RC_OPENFAIL;
    char canon[PATH_MAX];
    if (realpath(dir.c_str(), canon) == nullptr)
        return CDB_RC_OPENFAIL;
    const std::string data_file = std::string(canon) + "/data.mdb";
    if (oflags == CDB_O_EXCL && access(data_file.c_str(), F_OK) == 0)
        return CDB_RC_OPENFAIL;

    Registry &reg = registry();
    std::unique_lock lock(reg.mu);
    const int slot = free_slot(reg);
    if (slot < 0)
        return CDB_RC_OPENED;

    std::shared_ptr<Db> &db = reg.dbs[canon];
    // A root that was removed and made again has a new data file: an idle
    // Db of the old one is dropped (it would go on reading the old file).
    if (db && db.use_count() == 1 && !db->named.empty()) {
        struct stat now;
        if (stat(data_file.c_str(), &now) != 0 || now.st_dev != db->data_dev || now.st_ino != db->data_ino)
            db.reset();
    }
    const bool is_new = !db;
    if (is_new) {
        db = std::make_shared<Db>();
        db->root = canon;
        db->status_dir = status_dir_for(db->root);
    }
    if (int rc = ensure_open(*db); rc != 0) {
        if (is_new)
            reg.dbs.erase(canon);
        return rc;
    }
    const bool trunc = (oflags & CDB_O_TRUNC) == CDB_O_TRUNC;
    if (trunc && batch_of(*db) != nullptr)
        return CDB_RC_EINVAL; // its writes would land in the emptied store
    struct stat st;
    if (stat(data_file.c_str(), &st) == 0) {
        db->named = dir;
        db->data_dev = st.st_dev;
        db->data_ino = st.st_ino;
    }
    reg.handles[slot] = Handle{db, false, 0};
    if (trunc) {
        // Emptied without the registry mutex: LMDB's writer lock is never
        // taken under it.
        const std::shared_ptr<Db> keep = db;
        lock.unlock();
        int rc = drop_all(keep->settings);
        if (rc == 0)
            rc = drop_all(keep->status);
        if (rc != 0) {
            close_cfgdb(slot + 1);
            return rc;
        }
    }
    return slot + 1;
}

extern "C" int close_cfgdb(int handle)
{
    if (handle < 1 || handle > CDB_MAX_HANDLES)
        return CDB_RC_BADFD;
    Registry &reg = registry();
    std::lock_guard lock(reg.mu);
    Handle &h = reg.handles[handle - 1];
    if (!h.db)
        return CDB_RC_BADFD;
    const std::shared_ptr<Db> db = std::move(h.db);
    h = Handle{};
    // The root just closed stays open for the next open_cfgdb; every other
    // root that no handle and no call holds is closed. Each open root maps
    // 320 MiB of address space, which a 32-bit process going through many
    // roots (cdbtool -r, the tests) would otherwise run out of.
    for (auto it = reg.dbs.begin(); it != reg.dbs.end();) {
        if (it->second != db && it->second.use_count() == 1)
            it = reg.dbs.erase(it);
        else
            ++it;
    }
    return CDB_RC_SUCCESS;
}

extern "C" int read_cfgdb(int handle, unsigned int key, void *buf, int size, int rflags)
{
    if (size < 0 || (buf == nullptr && size > 0) || (rflags & ~kReadFlags) != 0)
        return CDB_RC_EINVAL;
    std::shared_ptr<Db> db;
    if (int rc = db_of(handle, &db); rc != 0)
        return rc;
    if (size > 0) {
        if ((rflags & CDB_R_0xFF) != 0)
            std::memset(buf, 0xFF, static_cast<size_t>(size));
        else if ((rflags & CDB_R_ZERO) != 0)
            std::memset(buf, 0, static_cast<size_t>(size));
        if ((rflags & (CDB_R_ZSTR | CDB_R_TRUNCZ)) != 0)
            static_cast<char *>(buf)[0] = '\0';
    }
    // A value this thread's batch holds (status keys are never part of one).
    if (const Batch *b = (key & kStatusBit) == 0 ? batch_of(*db) : nullptr; b != nullptr) {
        if (auto it = b->writes.find(key); it != b->writes.end()) {
            if (it->second.remove)
                return CDB_RC_NOID;
            const std::vector<unsigned char> &data = it->second.data;
            return deliver(MDB_val{data.size(), const_cast<unsigned char *>(data.data())}, buf, size, rflags);
        }
    }
    Store &s = store_for(*db, key);
    MDB_txn *txn = nullptr;
    if (begin_read(s, &txn) != 0)
        return CDB_RC_OTHERS;
    MDB_val k{sizeof key, &key};
    MDB_val v{0, nullptr};
    int rc = mdb_get(txn, s.dbi, &k, &v);
    int result;
    if (rc == MDB_NOTFOUND)
        result = CDB_RC_NOID;
    else if (rc != 0)
        result = CDB_RC_OTHERS;
    else
        result = deliver(v, buf, size, rflags);
    mdb_txn_abort(txn);
    return result;
}

extern "C" int write_cfgdb(int handle, unsigned int key, const void *buf, int size, int wflags)
{
    if (size < 0 || (wflags & ~kWriteFlags) != 0)
        return CDB_RC_EINVAL;
    const bool remove = (wflags & CDB_W_RMID) != 0;
    if (!remove && buf == nullptr && size > 0)
        return CDB_RC_EINVAL;
    if ((wflags & (CDB_W_SNUM | CDB_W_UNUM)) != 0 && !remove && !is_number_size(size))
        return CDB_RC_EINVAL;
    std::shared_ptr<Db> db;
    if (int rc = db_of(handle, &db); rc != 0)
        return rc;

    MDB_val v{static_cast<size_t>(size), const_cast<void *>(buf)};
    if (!remove && (wflags & CDB_W_ZSTR) != 0 && size > 0) {
        // The string up to and with its NUL; without a NUL in size bytes,
        // those size bytes.
        const size_t n = strnlen(static_cast<const char *>(buf), static_cast<size_t>(size));
        if (n < static_cast<size_t>(size))
            v.mv_size = n + 1;
    }
    if (v.mv_size > CDB_MAX_VALUE)
        return CDB_RC_BUFFER;

    if (Batch *b = (key & kStatusBit) == 0 ? batch_of(*db) : nullptr; b != nullptr) {
        if (remove || (wflags & CDB_W_EDIT) != 0) {
            auto it = b->writes.find(key);
            const bool present = it != b->writes.end() ? !it->second.remove
                                                       : read_cfgdb(handle, key, nullptr, 0, 0) != CDB_RC_NOID;
            if (!present)
                return CDB_RC_NOID;
        }
        Pending &w = b->writes[key];
        w.remove = remove;
        const auto *data = static_cast<const unsigned char *>(v.mv_data);
        w.data.assign(data, data + (remove ? 0 : v.mv_size));
        return remove ? CDB_RC_SUCCESS : static_cast<int>(v.mv_size);
    }
    Store &s = store_for(*db, key);
    MDB_txn *txn = nullptr;
    if (begin_write(s, &txn) != 0)
        return CDB_RC_OTHERS;
    MDB_val k{sizeof key, &key};
    int rc;
    if (remove) {
        rc = mdb_del(txn, s.dbi, &k, nullptr);
    } else {
        // A key that already holds the value is left alone: nothing to write
        // or sync (programs store the same settings at every start).
        MDB_val old{0, nullptr};
        rc = mdb_get(txn, s.dbi, &k, &old);
        const bool same = rc == 0 && old.mv_size == v.mv_size &&
                          (v.mv_size == 0 || std::memcmp(old.mv_data, v.mv_data, v.mv_size) == 0);
        if (rc == MDB_NOTFOUND && (wflags & CDB_W_EDIT) == 0)
            rc = 0;
        if (rc == 0 && !same)
            rc = mdb_put(txn, s.dbi, &k, &v, 0);
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc == MDB_NOTFOUND ? CDB_RC_NOID : CDB_RC_OTHERS;
    }
    if (mdb_txn_commit(txn) != 0)
        return CDB_RC_OTHERS;
    return remove ? CDB_RC_SUCCESS : static_cast<int>(v.mv_size);
}

extern "C" int dump_cfgdb(int handle, unsigned int *key, void *buf, int size)
{
    if (key == nullptr || size < 0 || (buf == nullptr && size > 0))
        return CDB_RC_EINVAL;
    if (handle < 1 || handle > CDB_MAX_HANDLES)
        return CDB_RC_BADFD;
    Registry &reg = registry();
    std::shared_ptr<Db> db;
    bool resume;
    {
        std::lock_guard lock(reg.mu);
        Handle &h = reg.handles[handle - 1];
        if (!h.db)
            return CDB_RC_BADFD;
        db = h.db;
        if (int rc = ensure_open(*db); rc != 0)
            return rc;
        // A call with the key the walk gave last goes on after it; any other
        // key starts a walk at the first entry from that key on.
        resume = h.walking && h.walk_key == *key;
    }
    unsigned int from = *key;
    bool exhausted = false;
    if (resume) {
        if (from == 0xFFFFFFFFu)
            exhausted = true;
        else
            ++from;
    }
    int rc = CDB_RC_NOID;
    unsigned int found = 0;
    if (!exhausted && (from & kStatusBit) == 0)
        rc = first_from(db->settings, from, &found, buf, size);
    if (!exhausted && rc == CDB_RC_NOID)
        rc = first_from(db->status, (from & kStatusBit) != 0 ? from : kStatusBit, &found, buf, size);

    std::lock_guard lock(reg.mu);
    Handle &h = reg.handles[handle - 1];
    if (h.db != db)
        return CDB_RC_BADFD; // closed meanwhile
    if (rc < 0) {
        h.walking = false;
        return rc;
    }
    h.walking = true;
    h.walk_key = found;
    *key = found;
    return rc;
}

extern "C" int trim_cfgdb(void)
{
    Registry &reg = registry();
    std::lock_guard lock(reg.mu);
    int closed = 0;
    for (auto &[root, db] : reg.dbs) {
        if (db->settings.env == nullptr && db->status.env == nullptr)
            continue;
        // Held by the registry and its handles only: no call is under way
        // on it (a call holds its own reference from before it unlocks the
        // registry until it is done), and no batch is open.
        long holders = 1;
        for (const Handle &h : reg.handles)
            holders += h.db == db ? 1 : 0;
        if (db.use_count() != holders)
            continue;
        for (Store *s : {&db->settings, &db->status}) {
            if (s->env != nullptr)
                mdb_env_close(s->env);
            s->env = nullptr;
        }
        ++closed;
    }
    return closed;
}

extern "C" int begin_batch_cfgdb(int handle)
{
    std::shared_ptr<Db> db;
    if (int rc = db_of(handle, &db); rc != 0)
        return rc;
    if (Batch *b = batch_of(*db); b != nullptr) {
        ++b->depth;
        return CDB_RC_SUCCESS;
    }
    t_batches.push_back(Batch{db, 1, false, {}});
    return CDB_RC_SUCCESS;
}

extern "C" int end_batch_cfgdb(int handle, int commit)
{
    std::shared_ptr<Db> db;
    if (int rc = db_of(handle, &db); rc != 0)
        return rc;
    Batch *b = batch_of(*db);
    if (b == nullptr)
        return CDB_RC_EINVAL;
    if (commit == 0)
        b->failed = true;
    if (--b->depth > 0)
        return CDB_RC_SUCCESS;
    const bool failed = b->failed;
    const std::map<unsigned int, Pending> writes = std::move(b->writes);
    t_batches.erase(t_batches.begin() + (b - t_batches.data()));
    if (failed)
        return commit == 0 ? CDB_RC_SUCCESS : CDB_RC_OTHERS;

    // One transaction; values a key already holds are left alone, so a
    // batch that changes nothing writes and syncs nothing.
    MDB_txn *txn = nullptr;
    if (begin_write(db->settings, &txn) != 0)
        return CDB_RC_OTHERS;
    int rc = 0;
    for (auto it = writes.begin(); rc == 0 && it != writes.end(); ++it) {
        unsigned int key = it->first;
        MDB_val k{sizeof key, &key};
        if (it->second.remove) {
            rc = mdb_del(txn, db->settings.dbi, &k, nullptr);
            if (rc == MDB_NOTFOUND)
                rc = 0;
            continue;
        }
        const std::vector<unsigned char> &data = it->second.data;
        MDB_val old{0, nullptr};
        if (mdb_get(txn, db->settings.dbi, &k, &old) == 0 && old.mv_size == data.size() &&
            (data.empty() || std::memcmp(old.mv_data, data.data(), data.size()) == 0))
            continue;
        MDB_val v{data.size(), const_cast<unsigned char *>(data.data())};
        rc = mdb_put(txn, db->settings.dbi, &k, &v, 0);
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return CDB_RC_OTHERS;
    }
    return mdb_txn_commit(txn) == 0 ? CDB_RC_SUCCESS : CDB_RC_OTHERS;
}
