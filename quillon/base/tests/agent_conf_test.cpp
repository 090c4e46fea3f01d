// Paths, agent.conf and fr.conf against a real configuration database under
// a temporary ROUTER_ROOT.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "agent_conf.h"
#include "cfgdb.h"
#include "fixed_str.h"
#include "logger.h"
#include "test_dirs.h"

namespace {

void put_text(unsigned int key, const char *text)
{
    const int h = open_cfgdb(nullptr, 0);
    ASSERT_GT(h, 0);
    ASSERT_GE(write_cfgdb(h, key, text, static_cast<int>(strlen(text) + 1), CDB_W_ZERO), 0);
    close_cfgdb(h);
}

void put_int(unsigned int key, int value, int size = 4)
{
    const int h = open_cfgdb(nullptr, 0);
    ASSERT_GT(h, 0);
    // Host order, as the database keeps integers: a 2-byte value is a uint16_t.
    const auto value16 = static_cast<uint16_t>(value);
    ASSERT_GE(write_cfgdb(h, key, size == 2 ? static_cast<const void *>(&value16) : &value, size, CDB_W_ZERO),
              0);
    close_cfgdb(h);
}

int get_int(unsigned int key)
{
    int v = 0;
    const int h = open_cfgdb(nullptr, 0);
    (void)read_cfgdb(h, key, &v, 4, CDB_R_ZERO);
    close_cfgdb(h);
    return v;
}

std::string get_text(unsigned int key)
{
    char buf[300] = "";
    const int h = open_cfgdb(nullptr, 0);
    (void)read_cfgdb(h, key, buf, sizeof buf, CDB_R_ZSTR | CDB_R_TRUNCZ);
    close_cfgdb(h);
    return buf;
}

class AgentConfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        def_level = 0; // the logger is not open here
        copy_field(conf_dir, sizeof conf_dir, root.dir().c_str());
        copy_field(log_dir, sizeof log_dir, root.dir().c_str());
        ASSERT_EQ(init_conf_path(), 0);
    }
    TempRoot root;
};

TEST(ConfPathTest, DirectoryRules)
{
    TempRoot root;
    const std::string good = root.dir();
    const std::string missing = root.dir() + "nothere/";
    const std::string unslashed = root.file("");
    struct Case {
        std::string conf, log;
        int rc;
        std::string output;
    } const cases[] = {
        {good, good, 0, ""},
        {unslashed.substr(0, unslashed.size() - 1), good, -1, "the path of configure file directory should be /dir/.\n"},
        {"", good, -1, "the path of configure file directory should be /dir/.\n"},
        {"relative/", good, -1, "the path of configure file directory should be /dir/.\n"},
        {missing, good, -1, ("can not open directory: " + missing + "\n").c_str()},
        {good, good.substr(0, good.size() - 1), -1, "the path of log file directory should be /dir/.\n"},
        {good, missing, -1, ("can not open directory: " + missing + "\n").c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf + " | " + c.log);
        copy_field(conf_dir, sizeof conf_dir, c.conf.c_str());
        copy_field(log_dir, sizeof log_dir, c.log.c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(init_conf_path(), c.rc);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.rc != 0) {
            EXPECT_EQ(out, c.output);
        }
    }
}

TEST(ConfPathTest, PathsJoinTheirDirectories)
{
    TempRoot conf;
    TempRoot logs;
    copy_field(conf_dir, sizeof conf_dir, conf.dir().c_str());
    copy_field(log_dir, sizeof log_dir, logs.dir().c_str());
    ASSERT_EQ(init_conf_path(), 0);
    EXPECT_EQ(std::string(agent_conf_path), conf.dir() + "agent.conf");
    EXPECT_EQ(std::string(param_conf_path[1]), conf.dir() + "param_tr181.xml");
    EXPECT_EQ(std::string(task_conf_path), conf.dir() + "tasklist_conf.conf");
    EXPECT_EQ(std::string(log_file_path), logs.dir() + "cpe.log");
    EXPECT_EQ(std::string(log_file_bak), logs.dir() + "cpe.log.bak");
}

TEST(ConfPathTest, PathThatDoesNotFitIsRefused)
{
    TempRoot root;
    std::string deep = root.dir();
    while (deep.size() < 85)
        deep += "d";
    deep += "/";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    copy_field(conf_dir, sizeof conf_dir, deep.c_str());
    copy_field(log_dir, sizeof log_dir, root.dir().c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_conf_path(), -1); // "tasklist_conf.conf" does not fit in 100 bytes
    testing::internal::GetCapturedStdout();
}

TEST_F(AgentConfTest, EmptyDatabaseGivesThirteenDefaultLines)
{
    ASSERT_EQ(init_agent_conf(), 0);
    EXPECT_EQ(read_file(agent_conf_path), "\n\n\n0\n0\n2013-04-24T13:10:11\n\n0\n\n\n3\n\n0\n");
    EXPECT_EQ(read_file(fr_conf_path), "0\n");
    struct stat st {};
    ASSERT_EQ(stat(agent_conf_path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentConfTest, StartUpCopiesTheDatabase)
{
    put_text(CDBID_ACS_URL, "http://192.0.2.1:81/cwmp");
    put_text(CDBID_ACS_USERNAME, "acsuser");
    put_text(CDBID_ACS_PASSWORD, "acspass");
    put_int(CDBID_PERIOD_ENABLE, 1, 2);
    put_int(CDBID_PERIOD_INTERVAL, 60);
    put_text(CDBID_S_AGENT_STATUS, "up");
    put_int(CDBID_CONN_REQ_PORT, 7547);
    put_text(CDBID_CONN_REQ_USERNAME, "cruser");
    put_text(CDBID_CONN_REQ_PASSWORD, "crpass");
    put_text(CDBID_REBOOT_CMD_KEY, "abc");
    put_int(CDBID_REBOOT_FLAG, 1);
    put_int(CDBID_FACTORY_RESET, 1);
    // An older, world-readable agent.conf is narrowed before it is rewritten.
    write_file(agent_conf_path, "old\n");
    ASSERT_EQ(chmod(agent_conf_path, 0644), 0);
    ASSERT_EQ(init_agent_conf(), 0);
    EXPECT_EQ(read_file(agent_conf_path), "http://192.0.2.1:81/cwmp\nacsuser\nacspass\n1\n60\n2013-04-24T13:10:11\nup\n"
                                          "7547\ncruser\ncrpass\n3\nabc\n1\n");
    EXPECT_EQ(read_file(fr_conf_path), "1\n");
    struct stat st {};
    ASSERT_EQ(stat(agent_conf_path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentConfTest, RoundTripAndDatabaseOverrides)
{
    AgentConf in{};
    copy_field(in.acs_url, sizeof in.acs_url, "http://acs.example/cwmp");
    copy_field(in.acs_username, sizeof in.acs_username, "fileuser");
    copy_field(in.acs_password, sizeof in.acs_password, "filepass");
    in.period_enable = 1;
    in.period_interval = 300;
    copy_field(in.period_time, sizeof in.period_time, "2001-01-01T00:00:00");
    copy_field(in.status, sizeof in.status, "st");
    in.conn_req_port = 30005;
    copy_field(in.conn_req_username, sizeof in.conn_req_username, "cr");
    copy_field(in.conn_req_password, sizeof in.conn_req_password, "crp");
    in.max_try_time = 5;
    copy_field(in.reboot_cmd_key, sizeof in.reboot_cmd_key, "key1");
    in.reboot_flag = 1;
    ASSERT_EQ(set_agent_conf(&in), 0);
    // set_agent_conf mirrors the reboot fields into the database.
    EXPECT_EQ(get_int(CDBID_REBOOT_FLAG), 1);
    EXPECT_EQ(get_text(CDBID_REBOOT_CMD_KEY), "key1");

    AgentConf out{};
    ASSERT_EQ(get_agent_conf(&out), 0);
    EXPECT_STREQ(out.acs_url, "http://acs.example/cwmp");
    EXPECT_STREQ(out.acs_username, ""); // overridden: the key is missing
    EXPECT_STREQ(out.acs_password, "");
    EXPECT_EQ(out.period_enable, 1);
    EXPECT_EQ(out.period_interval, 300);
    EXPECT_STREQ(out.period_time, "2001-01-01T00:00:00");
    EXPECT_STREQ(out.status, "st");
    EXPECT_EQ(out.conn_req_port, 30005);
    EXPECT_STREQ(out.conn_req_username, "cr");
    EXPECT_STREQ(out.conn_req_password, "crp");
    EXPECT_EQ(out.max_try_time, 5);
    EXPECT_STREQ(out.reboot_cmd_key, "key1");
    EXPECT_EQ(out.reboot_flag, 1);

    put_text(CDBID_ACS_USERNAME, "dbuser");
    put_text(CDBID_ACS_PASSWORD, "dbpass");
    put_text(CDBID_REBOOT_CMD_KEY, "dbkey");
    put_int(CDBID_REBOOT_FLAG, 0);
    ASSERT_EQ(get_agent_conf(&out), 0);
    EXPECT_STREQ(out.acs_username, "dbuser");
    EXPECT_STREQ(out.acs_password, "dbpass");
    EXPECT_STREQ(out.reboot_cmd_key, "dbkey");
    EXPECT_EQ(out.reboot_flag, 0);
}

TEST_F(AgentConfTest, ReaderEdgeCases)
{
    // A last line without newline is ignored; missing lines stay empty.
    write_file(agent_conf_path, "http://a/\nu\np\n1\n60\n2013-04-24T13:10:11\n\n7547\ncru\ncrp\n4\nkey\n1");
    AgentConf c{};
    ASSERT_EQ(get_agent_conf(&c), 0);
    EXPECT_EQ(c.max_try_time, 4);
    EXPECT_EQ(c.reboot_flag, 0);

    // Over-long lines are cut to fit their field; nothing spills over.
    const std::string long_url(400, 'u');
    const std::string long_time(40, '9');
    const std::string long_key(50, 'k');
    write_file(agent_conf_path, long_url + "\nu\np\n1\n60\n" + long_time + "\n" + std::string(80, 's') +
                                    "\n7547\ncru\ncrp\n3\n" + long_key + "\n0\n");
    ASSERT_EQ(get_agent_conf(&c), 0);
    EXPECT_EQ(std::string(c.acs_url), long_url.substr(0, 255));
    EXPECT_EQ(std::string(c.period_time), long_time.substr(0, 19));
    EXPECT_EQ(std::string(c.status), std::string(35, 's'));
    EXPECT_EQ(c.conn_req_port, 7547);

    // Missing and empty files fail.
    write_file(agent_conf_path, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_agent_conf(&c), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read file " + std::string(agent_conf_path) + " error\n");
    std::remove(agent_conf_path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_agent_conf(&c), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File " + std::string(agent_conf_path) + " not exist\n");
}

TEST_F(AgentConfTest, LineBreakInAValueDoesNotShiftLines)
{
    AgentConf in{};
    copy_field(in.acs_url, sizeof in.acs_url, "http://a/\nevil");
    copy_field(in.conn_req_password, sizeof in.conn_req_password, "pw\r\n2");
    in.max_try_time = 3;
    ASSERT_EQ(set_agent_conf(&in), 0);
    AgentConf out{};
    ASSERT_EQ(get_agent_conf(&out), 0);
    EXPECT_STREQ(out.acs_url, "http://a/");
    EXPECT_STREQ(out.conn_req_password, "pw");
    EXPECT_EQ(out.max_try_time, 3);
}

// Readers (the connection request server, the session) read agent.conf
// while it is being rewritten: they find the old file or the new one, never
// a part of either.
TEST_F(AgentConfTest, ReaderNeverSeesAPartialFile)
{
    AgentConf longer{};
    copy_field(longer.acs_url, sizeof longer.acs_url, std::string(250, 'u').c_str());
    copy_field(longer.conn_req_username, sizeof longer.conn_req_username, std::string(250, 'c').c_str());
    copy_field(longer.conn_req_password, sizeof longer.conn_req_password, std::string(250, 'p').c_str());
    longer.conn_req_port = 7547;
    AgentConf shorter{};
    copy_field(shorter.acs_url, sizeof shorter.acs_url, "http://a/");
    const AgentConf *records[] = {&longer, &shorter};
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(set_agent_conf(records[i]), 0);
        texts[i] = read_file(agent_conf_path);
    }
    ASSERT_NE(texts[0].size(), texts[1].size());

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i)
            if (set_agent_conf(records[i % 2]) != 0)
                ++failures;
        done = true;
    });
    int reads = 0;
    int torn = 0;
    while (!done) {
        const std::string now = read_file(agent_conf_path);
        if (now != texts[0] && now != texts[1])
            ++torn;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
    struct stat st {};
    ASSERT_EQ(stat(agent_conf_path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto &e : std::filesystem::directory_iterator(root.dir())) // no temporary file left
        EXPECT_EQ(e.path().filename().string().rfind("agent.conf.", 0), std::string::npos) << e.path();
}

// A power cut during a replacement leaves its temporary file beside the
// file: the next start removes those, and nothing else.
TEST_F(AgentConfTest, StartUpRemovesTemporariesOfInterruptedWrites)
{
    write_file(root.file("attri.conf"), "old");
    write_file(root.file("transfer_results"), "old");
    write_file(root.file("agent.conf"), "old");
    const char *gone[] = {"attri.conf.aZ09xy", "transfer_results.QQQQQQ", "agent.conf.Ab3dE5"};
    // Not a temporary, or one whose file is not there.
    const char *kept[] = {"attri.conf.bak", "attri.conf.abc-12", "notes.txt.AbCdEf", "attri.conf.abcdefg"};
    for (const char *n : gone)
        write_file(root.file(n), "half");
    for (const char *n : kept)
        write_file(root.file(n), "mine");
    ASSERT_EQ(init_agent_conf(), 0);
    for (const char *n : gone)
        EXPECT_FALSE(std::filesystem::exists(root.file(n))) << n;
    for (const char *n : kept)
        EXPECT_EQ(read_file(root.file(n)), "mine") << n;
    EXPECT_EQ(read_file(root.file("attri.conf")), "old");
}

TEST_F(AgentConfTest, FactoryResetFlagFile)
{
    std::remove(fr_conf_path);
    EXPECT_EQ(read_fr_conf(fr_conf_path), 0); // created
    EXPECT_EQ(write_fr_conf(fr_conf_path, 1), 0);
    EXPECT_EQ(read_file(fr_conf_path), std::string("1\0\0\0", 4));
    EXPECT_EQ(get_int(CDBID_FACTORY_RESET), 1);
    EXPECT_EQ(read_fr_conf(fr_conf_path), 1);
    write_file(fr_conf_path, "1\n");
    EXPECT_EQ(read_fr_conf(fr_conf_path), 1);
    write_file(fr_conf_path, "");
    EXPECT_EQ(read_fr_conf(fr_conf_path), -2);
}

} // namespace
