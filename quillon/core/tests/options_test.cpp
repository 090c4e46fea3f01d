// The command line of quillon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_conf.h"
#include "cpe_agent.h"
#include "logger.h"

namespace {

struct OptionCase {
    std::vector<std::string> args;
    int rc;
    const char *conf, *log;
    int level, mode, size;
    const char *output;
};

TEST(OptionsTest, Table)
{
    const std::string long_dir = "/" + std::string(98, 'd') + "/"; // 100 characters
    const std::string max_dir = "/" + std::string(97, 'd') + "/";  // 99 characters: fits
    const OptionCase cases[] = {
        {{}, 0, "", "", 4, 0, 30, ""},
        {{"-F", "/etc/q/"}, 0, "/etc/q/", "", 4, 0, 30, ""},
        {{"-F", "/c/", "-P", "/l/", "-L", "1", "-M", "2", "-S", "5"}, 0, "/c/", "/l/", 1, 2, 5, ""},
        {{"-F/c/", "-L3"}, 0, "/c/", "", 3, 0, 30, ""},
        {{"-x", "-F", "/c/", "-Q", "zz"}, 0, "/c/", "", 4, 0, 30, ""}, // unknown options ignored
        {{"-F"}, -1, "", "", 4, 0, 30, "Option requires a argument\n"},
        {{"-F", "/c/", "-S"}, -1, "/c/", "", 4, 0, 30, "Option requires a argument\n"},
        {{"-F", max_dir}, 0, max_dir.c_str(), "", 4, 0, 30, ""},
        {{"-F", long_dir}, -1, "", "", 4, 0, 30, "Argument of option -F is too long\n"},
    };
    for (const OptionCase &c : cases) {
        std::vector<std::string> storage = {"quillon"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        conf_dir[0] = '\0';
        log_dir[0] = '\0';
        def_level = 4;
        log_out_mode = 0;
        log_size = 30;
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse_options(static_cast<int>(storage.size()), argv.data()), c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_STREQ(conf_dir, c.conf);
        EXPECT_STREQ(log_dir, c.log);
        EXPECT_EQ(def_level, c.level);
        EXPECT_EQ(log_out_mode, c.mode);
        EXPECT_EQ(log_size, c.size);
    }
}

} // namespace
