// The logger: call-site filter, line format, outputs and rotation.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>

#include "fixed_str.h"
#include "logger.h"
#include "test_dirs.h"

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        copy_field(log_file_path, sizeof log_file_path, root.file("cpe.log").c_str());
        copy_field(log_file_bak, sizeof log_file_bak, root.file("cpe.log.bak").c_str());
        def_level = 4;
        log_out_mode = 1;
        log_size = 30;
        log_module = 0;
        ASSERT_EQ(init_logger(), 0);
    }
    std::string log_text() const { return read_file(log_file_path); }
    TempRoot root;
};

TEST_F(LoggerTest, FilterByLevelAndModule)
{
    struct Case {
        int def_level, log_module, level, module;
        bool written;
    } const cases[] = {
        {0, 0, LOG_FAIL, MOD_STARTUP, false}, // level 0 writes nothing, not even failures
        {1, 0, LOG_FAIL, MOD_STARTUP, true},
        {1, 0, LOG_NOTICE, MOD_STARTUP, false},
        {3, 0, LOG_NOTICE, MOD_EVENT, true},
        {3, 0, LOG_TRACE, MOD_EVENT, false},
        {4, 0, LOG_TRACE, MOD_EVENT, true},
        {4, 4, LOG_TRACE, MOD_COMM, true},
        {4, 4, LOG_FAIL, MOD_STARTUP, false}, // failures of other modules are silent too
        {4, 4, LOG_FAIL, MOD_COMM, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.def_level << "/" << c.log_module << " " << c.level << "/" << c.module);
        def_level = c.def_level;
        log_module = c.log_module;
        const size_t before = log_text().size();
        LOG(c.level, c.module, "statement\n");
        EXPECT_EQ(log_text().size() > before, c.written);
    }
}

TEST_F(LoggerTest, LineFormat)
{
    const int line = __LINE__ + 1;
    LOG(LOG_FAIL, MOD_STARTUP, "value %d and %s\n", 42, "text");
    const std::string text = log_text();
    // "Wed Jun 30 21:49:08 1993": the 24 characters of asctime.
    struct tm parsed {};
    const char *end = strptime(text.c_str(), "%a %b %e %H:%M:%S %Y", &parsed);
    ASSERT_NE(end, nullptr) << text;
    EXPECT_EQ(end - text.c_str(), 24) << text;
    EXPECT_EQ(text.substr(24), ",logger_test.cpp[" + std::to_string(line) + "](TestBody): value 42 and text\n");
}

TEST_F(LoggerTest, OutputModes)
{
    struct Case {
        int mode;
        bool to_stderr, to_file;
    } const cases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {5, false, false}, {-1, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        log_out_mode = c.mode;
        const size_t before = log_text().size();
        testing::internal::CaptureStderr();
        LOG(LOG_TRACE, MOD_EVENT, "mode line\n");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("mode line\n") != std::string::npos, c.to_stderr);
        EXPECT_EQ(log_text().size() > before, c.to_file);
    }
}

TEST_F(LoggerTest, RotationAboveTheLimit)
{
    log_size = 1;
    const std::string chunk(200, 'x');
    for (int i = 0; i < 6; ++i) // about 1.4 KiB: over the limit once
        LOG(LOG_TRACE, MOD_EVENT, "%s\n", chunk.c_str());
    struct stat bak {};
    ASSERT_EQ(stat(log_file_bak, &bak), 0);
    EXPECT_GT(bak.st_size, 1024);
    EXPECT_LT(bak.st_size, 1024 + 300); // exceeded by one line at most
    EXPECT_LT(log_text().size(), 1024u);
    EXPECT_NE(log_text().find(chunk), std::string::npos); // the new file is written
}

TEST_F(LoggerTest, ModeFiveStillRotates)
{
    write_file(log_file_path, std::string(2000, 'o'));
    ASSERT_EQ(init_logger(), 0);
    log_size = 1;
    log_out_mode = 5;
    LOG(LOG_TRACE, MOD_EVENT, "silent\n");
    EXPECT_EQ(read_file(log_file_bak), std::string(2000, 'o'));
    EXPECT_EQ(log_text(), "");
}

TEST_F(LoggerTest, SetLoggerKeepsSizeOnZero)
{
    log_size = 77;
    EXPECT_EQ(set_logger(3, 2, 0, 7), 0);
    EXPECT_EQ(def_level, 3);
    EXPECT_EQ(log_out_mode, 2);
    EXPECT_EQ(log_size, 77);
    EXPECT_EQ(log_module, 7);
    EXPECT_EQ(set_logger(4, 1, 5, 0), 0);
    EXPECT_EQ(log_size, 5);
    // The change is written at level 4, module 12.
    EXPECT_NE(log_text().find("after modified parameter value\nlevel=4 mode=1 log_size= 5 module=0\n"),
              std::string::npos);
}

TEST(LoggerNotOpen, CreateFailureIsReported)
{
    copy_field(log_file_path, sizeof log_file_path, "/nonexistent-dir/cpe.log");
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_logger(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "logger.c[155](init_logger):Create log file, No such file or directory\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(logger(1, "x.cpp", 1, "f", "lost\n"), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(",logger.c[72](logger):log file has not been open, must initial logger before use LOG(...)\n"),
              std::string::npos);
}

} // namespace
