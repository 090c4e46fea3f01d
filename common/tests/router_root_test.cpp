#include "fixed_str.h"
#include "router_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct RootCase {
    const char *root; // nullptr: unset
    const char *path;
    const char *want;
};

TEST(RouterRoot, PrefixesFixedPaths)
{
    const RootCase cases[] = {
        {nullptr, "/lib/libboard.so", "/lib/libboard.so"},
        {"", "/var/cfgdb", "/var/cfgdb"},
        {"/tmp/r1", "/etc/Quillon/agent.conf", "/tmp/r1/etc/Quillon/agent.conf"},
        {"/tmp/r1//", "/proc/wlan0/stainfo", "/tmp/r1/proc/wlan0/stainfo"},
    };
    for (const auto &c : cases) {
        if (c.root == nullptr)
            unsetenv("ROUTER_ROOT");
        else
            setenv("ROUTER_ROOT", c.root, 1);
        char out[128];
        ASSERT_EQ(router_path(out, sizeof out, c.path), 0) << c.path;
        EXPECT_STREQ(out, c.want);
    }
    unsetenv("ROUTER_ROOT");
}

TEST(RouterRoot, RefusesWhatDoesNotFit)
{
    setenv("ROUTER_ROOT", "/a/rather/long/root", 1);
    char out[24] = "junk";
    EXPECT_EQ(router_path(out, sizeof out, "/var/cfgdb/data"), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(router_path(out, 0, "/x"), -1);
    unsetenv("ROUTER_ROOT");
}

TEST(FixedStr, CopiesAreBoundedAndTerminated)
{
    char field[5];
    EXPECT_EQ(copy_field(field, sizeof field, "abcd"), 0);
    EXPECT_STREQ(field, "abcd");
    EXPECT_EQ(copy_field(field, sizeof field, "abcdef"), -1);
    EXPECT_STREQ(field, "abcd");
    EXPECT_EQ(copy_field(field, sizeof field, nullptr), 0);
    EXPECT_STREQ(field, "");
}

} // namespace
