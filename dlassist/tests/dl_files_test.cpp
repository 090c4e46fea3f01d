// List, status and process id file operations on a temporary storage tree.
#include "dl_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class DlFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dlassist-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("ROUTER_ROOT", root_.c_str(), 1);
        ASSERT_EQ(dl_make_dirs(), 0);
        base_ = root_ + "/var/usb/C/.dlas";
    }
    void TearDown() override
    {
        unsetenv("ROUTER_ROOT");
        fs::remove_all(root_);
    }

    std::string job(const char *name) const { return base_ + "/http_dl/" + name + ".dlh"; }
    std::string list(const char *name) const { return base_ + "/" + name; }

    static void write(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root_;
    std::string base_;
};

TEST_F(DlFiles, TreeIsCreatedPrivate)
{
    EXPECT_TRUE(fs::is_directory(root_ + "/var/usb/C/Downloads"));
    for (const char *sub : {"", "/http_dl", "/ftp_dl", "/bt_dl", "/log", "/dl_info"}) {
        const auto perms = fs::status(base_ + sub).permissions();
        EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all) << sub;
    }
    EXPECT_EQ(dl_make_dirs(), 0); // a second run finds everything in place
}

TEST_F(DlFiles, RemoveTakesOnlyTheNamedJob)
{
    const std::string a = job("a");
    const std::string other = job("a.dlh"); // its path starts with a's path
    const std::string content = a + "\n" + other + "\n" + a + " 3\nnot a job line\n" + a + "\n" + job("b") + "\n";
    write(list(".queue"), content);
    ASSERT_EQ(remove_job_line(list(".queue").c_str(), a.c_str()), 0);
    EXPECT_EQ(read(list(".queue")), other + "\nnot a job line\n" + job("b") + "\n");
    EXPECT_FALSE(fs::exists(root_ + "/var/usb/C/Downloads/tmp_file"));

    // Nothing to remove: the file is left as it is; a missing list stays missing.
    ASSERT_EQ(remove_job_line(list(".queue").c_str(), a.c_str()), 0);
    EXPECT_EQ(read(list(".queue")), other + "\nnot a job line\n" + job("b") + "\n");
    ASSERT_EQ(remove_job_line(list(".dqueue").c_str(), a.c_str()), 0);
    EXPECT_FALSE(fs::exists(list(".dqueue")));
}

TEST_F(DlFiles, JobListsEndAtTheFirstForeignLine)
{
    write(list(".queue"), job("a") + "\n\n" + job("b") + "\n/etc/passwd\n" + job("c") + "\n");
    std::vector<std::string> jobs;
    ASSERT_EQ(read_job_list(list(".queue").c_str(), &jobs), 0);
    EXPECT_EQ(jobs, (std::vector<std::string>{job("a"), job("b")}));
    EXPECT_EQ(count_lines(list(".queue").c_str()), 4u);

    write(list(".del"), base_ + "/http_dl/../../../../etc/passwd\n" + job("a") + "\n");
    ASSERT_EQ(read_job_list(list(".del").c_str(), &jobs), 0);
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(read_job_list(list(".sched").c_str(), &jobs), -1);
}

TEST_F(DlFiles, MoveBetweenLists)
{
    const std::string a = job("a");
    const std::string b = job("b");
    write(list(".queue"), a + "\n" + b + "\n");
    ASSERT_EQ(move_job(a.c_str(), kDlQueue, kDlRunning), 0);
    EXPECT_EQ(read(list(".queue")), b + "\n");
    EXPECT_EQ(read(list(".dling")), a + "\n");

    // Target 0 takes the job out of the six lists of live jobs; the schedule
    // is the source list here.
    for (const char *name : {".fail", ".del", ".finish", ".dqueue", ".queue", ".dling", ".sched"})
        write(list(name), a + "\n" + b + "\n");
    ASSERT_EQ(move_job(a.c_str(), kDlSched, kDlNoList), 0);
    for (const char *name : {".fail", ".del", ".finish", ".dqueue", ".queue", ".dling", ".sched"})
        EXPECT_EQ(read(list(name)), b + "\n") << name;

    // A target that cannot be opened.
    fs::remove(list(".dqueue"));
    fs::create_directory(list(".dqueue"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(move_job(a.c_str(), kDlNoList, kDlPaused), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open " + list(".dqueue") + " Failed\n");
}

TEST_F(DlFiles, StatusFileIsReplacedAppendedAndDeleted)
{
    const std::string a = job("a");
    const std::string status = base_ + "/log/a.dlh";
    ASSERT_EQ(set_job_status(a.c_str(), "Waiting..."), 0);
    EXPECT_EQ(read(status), "Waiting...");
    ASSERT_EQ(append_job_status(a.c_str(), "..Waiting for Retrying 1 times..."), 0);
    EXPECT_EQ(read(status), "Waiting.....Waiting for Retrying 1 times...");
    ASSERT_EQ(set_job_status(a.c_str(), "Paused"), 0);
    EXPECT_EQ(read(status), "Paused");
    ASSERT_EQ(set_job_status(a.c_str(), "DEL"), 0);
    EXPECT_FALSE(fs::exists(status));
    EXPECT_EQ(set_job_status(a.c_str(), "DEL"), 0);
}

TEST_F(DlFiles, RewriteDoesNotFollowALinkAtTheScratchFile)
{
    const std::string victim = root_ + "/victim";
    write(victim, "keep");
    fs::create_symlink(victim, root_ + "/var/usb/C/Downloads/tmp_file");
    ASSERT_EQ(replace_file(list(".queue").c_str(), "new\n"), 0);
    EXPECT_EQ(read(victim), "keep");
    EXPECT_EQ(read(list(".queue")), "new\n");
}

TEST_F(DlFiles, KillSignalsOnlyAValidProcessId)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    fs::create_directories(root_ + "/var/run/.dl");
    const std::string pid_file = root_ + "/var/run/.dl/a.dlh.pid";
    write(pid_file, std::to_string(child) + "\n");
    ASSERT_EQ(kill_job(job("a").c_str()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(fs::exists(pid_file));

    // 0, -1 and 1 would hit this test's process group, every process or init.
    for (const char *text : {"0", "-1", "1", "abc", "", "99999999999999999999"}) {
        write(pid_file, text);
        EXPECT_EQ(kill_job(job("a").c_str()), 0) << text;
        EXPECT_FALSE(fs::exists(pid_file)) << text;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(kill_job(job("a").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open pid file failed\n");
}

} // namespace
