// Loads the shipped libboard.so and gives each test its own ROUTER_ROOT, so
// that the library's database, log and files live in a fresh directory.
#pragma once

#include "board.h"
#include "cfgdb.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Fixture for every test in the suite. SetUp gives each test a fresh temporary root, points
// ROUTER_ROOT at it, loads the library and opens its own database handle. The helpers then call
// library symbols by name and read or write database keys directly, so a test can compare the
// library's view with the raw stored value.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/board-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Set before the library's first database call.
        ASSERT_EQ(setenv("ROUTER_ROOT", root_.c_str(), 1), 0);
        // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here
        // rather than partway through a test.
        lib_ = dlopen(BOARD_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        // The fixture's own handle, used by the db_ helpers; zero or below means the open failed.
        db_ = open_cfgdb(nullptr, 0);
        ASSERT_GT(db_, 0);
    }
    void TearDown() override
    {
        // An ASSERT failing in SetUp returns early, so db_ may still be 0 or lib_ null here.
        if (db_ > 0)
            close_cfgdb(db_);
        if (lib_ != nullptr)
            dlclose(lib_);
        // The error_code overload keeps remove_all from throwing when the directory is already
        // gone.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    template <typename Fn> Fn fn(const char *name)
    {
        void *sym = dlsym(lib_, name);
        // A missing symbol is recorded as a non-fatal failure, and the null pointer is returned as
        // is.
        EXPECT_NE(sym, nullptr) << name;
        return reinterpret_cast<Fn>(sym);
    }
    board_param_fn param(const char *name) { return fn<board_param_fn>(name); }
    board_void_fn void_fn(const char *name) { return fn<board_void_fn>(name); }

    // Reads a parameter: ints as decimal text, dateTimes as seconds.
    int get_int(const char *name, int *locate = nullptr)
    {
        // Sentinel: if the getter writes nothing, the test sees this value instead of
        // uninitialised memory.
        int v = -12345;
        // With no locate array, the all-zero zero_ is passed instead.
        EXPECT_EQ(param(name)(BOARD_GET, &v, locate != nullptr ? locate : zero_), 0) << name;
        return v;
    }
    std::string get_text(const char *name, int *locate = nullptr)
    {
        std::string buf(BOARD_TEXT_SIZE, '\0');
        EXPECT_EQ(param(name)(BOARD_GET, buf.data(), locate != nullptr ? locate : zero_), 0) << name;
        // c_str() stops at the first NUL, so the zero padding is not part of the returned text.
        return buf.c_str();
    }
    int set_text(const char *name, const std::string &text, int *locate = nullptr)
    {
        std::string buf(text);
        // resize pads a shorter text with NULs and cuts a longer one, so the library always
        // receives BOARD_TEXT_SIZE bytes.
        buf.resize(BOARD_TEXT_SIZE, '\0');
        return param(name)(BOARD_SET, buf.data(), locate != nullptr ? locate : zero_);
    }
    int set_int(const char *name, int v, int *locate = nullptr)
    {
        return param(name)(BOARD_SET, &v, locate != nullptr ? locate : zero_);
    }

    // Adds a PortMapping row; its number, or -1.
    int obj_add(int *locate = nullptr)
    {
        int n = 0;
        // On success the library writes the new row's number into n.
        const int rc = fn<board_object_fn>("obj_port_mapping")(BOARD_ADD, &n, locate != nullptr ? locate : zero_);
        return rc == 0 ? n : -1;
    }

    // What other programs see in the database.
    std::string db_text(unsigned key)
    {
        char buf[1024] = {};
        return read_cfgdb(db_, key, buf, sizeof buf, CDB_R_ZSTR) >= 0 ? buf : "<missing>";
    }
    long long db_int(unsigned key, int *stored_len = nullptr)
    {
        unsigned char buf[8] = {};
        // n is the number of bytes stored under the key, or negative if the key is missing.
        const int n = read_cfgdb(db_, key, buf, sizeof buf, CDB_R_NONE);
        if (stored_len != nullptr)
            *stored_len = n;
        // A two-byte value is widened as a signed 16-bit number; any other length is taken from
        // the first four bytes.
        if (n == 2) {
            int16_t v;
            memcpy(&v, buf, 2);
            return v;
        }
        int32_t v = 0;
        memcpy(&v, buf, 4);
        return n < 0 ? -999999 : v;
    }
    void db_put_text(unsigned key, const char *text)
    {
        // The length counts the terminating NUL, as a C string written by another program would.
        ASSERT_GT(write_cfgdb(db_, key, text, static_cast<int>(strlen(text)) + 1, 0), 0);
    }
    void db_put_int(unsigned key, int32_t v) { ASSERT_EQ(write_cfgdb(db_, key, &v, 4, 0), 4); }
    // A read with no buffer only tests whether the key exists.
    bool db_has(unsigned key) { return read_cfgdb(db_, key, nullptr, 0, 0) >= 0; }

    std::string file(const std::string &rel)
    {
        // A missing file reads as an empty string.
        std::ifstream in(root_ + rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const std::string &rel, const std::string &data)
    {
        std::filesystem::create_directories(std::filesystem::path(root_ + rel).parent_path());
        std::ofstream(root_ + rel, std::ios::binary) << data;
    }

    std::string root_;
    void *lib_ = nullptr;
    int db_ = 0;
    int zero_[4] = {0, 0, 0, 0};
};
