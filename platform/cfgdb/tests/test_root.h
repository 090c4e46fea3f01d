// A temporary ROUTER_ROOT per test binary and a fresh database root per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

inline const std::string &test_router_root()
{
    static const std::string *root = [] {
        char tmpl[] = "/tmp/cfgdb-test-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        if (dir == nullptr)
            std::abort();
        setenv("ROUTER_ROOT", dir, 1);
        return new std::string(dir);
    }();
    return *root;
}

// A database root below the test's ROUTER_ROOT, unique per call.
inline std::string fresh_db_root()
{
    static int serial = 0;
    std::string dir = test_router_root() + "/db" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::filesystem::create_directories(dir);
    return dir;
}

// Removes the test's ROUTER_ROOT when the test binary ends (children that
// leave with _exit do not run it).
class RouterRootCleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(test_router_root(), ec);
    }
};
