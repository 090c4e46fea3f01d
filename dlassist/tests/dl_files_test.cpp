// List, status and process id file operations on a temporary storage tree.
#include "dl_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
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
    }
    void TearDown() override
    {
        unsetenv("ROUTER_ROOT");
        fs::remove_all(root_);
    }

    // Paths as the lists hold them, and where they lie in this test's root.
    static std::string job(const char *name) { return kBase + "/http_dl/" + name + ".dlh"; }
    static std::string list(const char *name) { return kBase + "/" + name; }
    std::string host(const std::string &path) const { return root_ + path; }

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

    inline static const std::string kBase = "/var/usb/C/.dlas";
    std::string root_;
};

TEST_F(DlFiles, TreeIsCreatedPrivate)
{
    EXPECT_TRUE(fs::is_directory(root_ + "/var/usb/C/Downloads"));
    for (const char *sub : {"", "/http_dl", "/ftp_dl", "/bt_dl", "/log", "/dl_info"}) {
        const auto perms = fs::status(host(kBase + sub)).permissions();
        EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all) << sub;
    }
    EXPECT_EQ(dl_make_dirs(), 0); // a second run finds everything in place
}

TEST_F(DlFiles, RemoveTakesOnlyTheNamedJob)
{
    const std::string a = job("a");
    const std::string other = job("a.dlh"); // its path starts with a's path
    const std::string content = a + "\n" + other + "\n" + a + " 3\nnot a job line\n" + a + "\n" + job("b") + "\n";
    write(host(list(".queue")), content);
    ASSERT_EQ(remove_job_line(list(".queue").c_str(), a.c_str()), 0);
    EXPECT_EQ(read(host(list(".queue"))), other + "\nnot a job line\n" + job("b") + "\n");
    EXPECT_FALSE(fs::exists(root_ + "/var/usb/C/Downloads/tmp_file"));

    // Nothing to remove: the file is left as it is; a missing list stays missing.
    ASSERT_EQ(remove_job_line(list(".queue").c_str(), a.c_str()), 0);
    EXPECT_EQ(read(host(list(".queue"))), other + "\nnot a job line\n" + job("b") + "\n");
    ASSERT_EQ(remove_job_line(list(".dqueue").c_str(), a.c_str()), 0);
    EXPECT_FALSE(fs::exists(host(list(".dqueue"))));
}

TEST_F(DlFiles, JobListsEndAtTheFirstForeignLine)
{
    write(host(list(".queue")), job("a") + "\n\n" + job("b") + "\n/etc/passwd\n" + job("c") + "\n");
    std::vector<std::string> jobs;
    ASSERT_EQ(read_job_list(list(".queue").c_str(), &jobs), 0);
    EXPECT_EQ(jobs, (std::vector<std::string>{job("a"), job("b")}));
    EXPECT_EQ(count_lines(list(".queue").c_str()), 4u);

    write(host(list(".del")), kBase + "/http_dl/../../../../etc/passwd\n" + job("a") + "\n");
    ASSERT_EQ(read_job_list(list(".del").c_str(), &jobs), 0);
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(read_job_list(list(".sched").c_str(), &jobs), -1);
}

TEST_F(DlFiles, MoveBetweenLists)
{
    const std::string a = job("a");
    const std::string b = job("b");
    write(host(list(".queue")), a + "\n" + b + "\n");
    ASSERT_EQ(move_job(a.c_str(), kDlQueue, kDlRunning), 0);
    EXPECT_EQ(read(host(list(".queue"))), b + "\n");
    EXPECT_EQ(read(host(list(".dling"))), a + "\n");

    // Target 0 takes the job out of the six lists of live jobs; the schedule
    // is the source list here.
    for (const char *name : {".fail", ".del", ".finish", ".dqueue", ".queue", ".dling", ".sched"})
        write(host(list(name)), a + "\n" + b + "\n");
    ASSERT_EQ(move_job(a.c_str(), kDlSched, kDlNoList), 0);
    for (const char *name : {".fail", ".del", ".finish", ".dqueue", ".queue", ".dling", ".sched"})
        EXPECT_EQ(read(host(list(name))), b + "\n") << name;

    // A target that cannot be opened.
    fs::remove(host(list(".dqueue")));
    fs::create_directory(host(list(".dqueue")));
    testing::internal::CaptureStdout();
    EXPECT_EQ(move_job(a.c_str(), kDlNoList, kDlPaused), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open " + list(".dqueue") + " Failed\n");
}

// A move between lists that stopped part-way (a power cut) is completed by
// the next run: the job ends in the target list once, whichever step the
// cut came after.
TEST_F(DlFiles, InterruptedMoveIsCompleted)
{
    const std::string a = job("a");
    const std::string b = job("b");
    const std::string record = host(list(".move"));

    // The move stops after the job left .queue: the target cannot be opened.
    write(host(list(".queue")), a + "\n" + b + "\n");
    fs::create_directory(host(list(".dqueue")));
    testing::internal::CaptureStdout();
    EXPECT_EQ(move_job(a.c_str(), kDlQueue, kDlPaused), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read(host(list(".queue"))), b + "\n");
    ASSERT_TRUE(fs::exists(record));
    const std::string written = read(record);
    fs::remove(host(list(".dqueue")));
    ASSERT_EQ(finish_move(), 0);
    EXPECT_EQ(read(host(list(".queue"))), b + "\n");
    EXPECT_EQ(read(host(list(".dqueue"))), a + "\n");
    EXPECT_FALSE(fs::exists(record));
    ASSERT_EQ(finish_move(), 0); // nothing left to do

    // The state after each step of the move: the record alone, the job out
    // of .queue, the job in both lists.
    struct Case {
        const char *step;
        std::string queue, dqueue;
    };
    const Case cases[] = {
        {"recorded", a + "\n" + b + "\n", ""},
        {"left .queue", b + "\n", ""},
        {"joined .dqueue", b + "\n", b + "\n" + a + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        write(host(list(".queue")), c.queue);
        write(host(list(".dqueue")), c.dqueue);
        write(record, written);
        ASSERT_EQ(finish_move(), 0);
        EXPECT_EQ(read(host(list(".queue"))), b + "\n");
        const std::string dqueue = read(host(list(".dqueue")));
        EXPECT_EQ(dqueue.find(a), dqueue.rfind(a));
        EXPECT_NE(dqueue.find(a + "\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(record));
    }

    // The storage is outside input: a record that names no job or no list is
    // deleted and nothing else changes.
    for (const std::string &bad : {kBase + "/http_dl/../../x\n2\n3\n", a + "\n2\n0\n", a + "\n2\n3x\n", a + "\n2\n"}) {
        SCOPED_TRACE(bad);
        write(host(list(".queue")), a + "\n");
        write(host(list(".dqueue")), "");
        write(record, bad);
        testing::internal::CaptureStdout();
        EXPECT_EQ(finish_move(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown move record\n");
        EXPECT_EQ(read(host(list(".queue"))), a + "\n");
        EXPECT_EQ(read(host(list(".dqueue"))), "");
        EXPECT_FALSE(fs::exists(record));
    }
}

TEST_F(DlFiles, StatusFileIsReplacedAppendedAndDeleted)
{
    const std::string a = job("a");
    const std::string status = host(kBase + "/log/a.dlh");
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

// Every file below root, with its content (what a link points to is not
// followed).
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        if (e.is_symlink())
            files[e.path()] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            files[e.path()] = (std::stringstream() << std::ifstream(e.path()).rdbuf()).str();
    }
    return files;
}

// The storage is outside input: a link planted anywhere below the mount, in
// place of a directory or of a file, never leads a read, write, append,
// rename or delete out of the tree.
TEST_F(DlFiles, PlantedLinksAndFifosAreNeverFollowed)
{
    const std::string outside = root_ + "/outside";
    const std::string a = job("a");
    struct Case {
        const char *name;
        const char *planted;  // below the mount, replaced by a link to outside/<target>
        const char *target;   // "" for outside itself
        std::function<int()> run;
        int want;
    };
    const Case cases[] = {
        {"job directory, delete", "/.dlas/http_dl", "", [&] { return dl_unlink(a.c_str()); }, -1},
        {"job directory, read", "/.dlas/http_dl", "",
         [&] {
             std::vector<std::string> lines;
             return read_text_lines(a.c_str(), &lines);
         },
         -1},
        {"status directory, append", "/.dlas/log", "",
         [&] { return append_job_status(a.c_str(), "..note"); }, -1},
        {"status file, append", "/.dlas/log/a.dlh", "victim",
         [&] { return append_job_status(a.c_str(), "..note"); }, -1},
        {"status file, replace: the link goes", "/.dlas/log/a.dlh", "victim",
         [&] { return set_job_status(a.c_str(), "Paused"); }, 0},
        {"status file, delete: the link goes", "/.dlas/log/a.dlh", "victim",
         [&] { return set_job_status(a.c_str(), "DEL"); }, 0},
        {"base directory, list", "/.dlas", "",
         [&] {
             std::vector<std::string> jobs;
             return read_job_list(list(".queue").c_str(), &jobs);
         },
         -1},
        {"list file, append", "/.dlas/.dling", "victim", [&] { return move_job(a.c_str(), kDlQueue, kDlRunning); },
         -1},
        {"scratch directory, rewrite", "/Downloads", "", [&] { return replace_file(list(".queue").c_str(), "x\n"); },
         -1},
        {"scratch file, rewrite: the link goes", "/Downloads/tmp_file", "victim",
         [&] { return replace_file(list(".queue").c_str(), "x\n"); }, 0},
        {"published list, rename over the link", "/.dlas/dl_info/runninginfo_b", "victim",
         [&] {
             return replace_file(list("dl_info/runninginfo").c_str(), "") == 0
                        ? dl_rename(list("dl_info/runninginfo").c_str(), list("dl_info/runninginfo_b").c_str())
                        : -1;
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ + "/var");
        fs::remove_all(outside);
        ASSERT_EQ(dl_make_dirs(), 0);
        // What the links point at: a copy of the tree's files and a victim.
        fs::create_directories(outside + "/log");
        write(outside + "/victim", "keep");
        write(outside + "/a.dlh", "http://h/f\n/mnt/usb1/D\n");
        write(outside + "/.queue", a + "\n");
        write(outside + "/.dling", "");
        write(host(list(".queue")), a + "\n");
        const std::string planted = root_ + "/var/usb/C" + c.planted;
        fs::remove_all(planted);
        fs::create_symlink(std::string(c.target).empty() ? outside : outside + "/" + c.target, planted);
        const auto before = snapshot(outside);
        EXPECT_EQ(c.run(), c.want);
        EXPECT_EQ(snapshot(outside), before);
        if (c.want == 0) {
            EXPECT_FALSE(fs::is_symlink(planted));
        }
    }

    // A FIFO in place of a list or a job file is refused at once.
    fs::remove_all(root_ + "/var");
    ASSERT_EQ(dl_make_dirs(), 0);
    ASSERT_EQ(mkfifo(host(list(".queue")).c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(host(a).c_str(), 0600), 0);
    std::vector<std::string> lines;
    EXPECT_EQ(read_job_list(list(".queue").c_str(), &lines), -1);
    EXPECT_EQ(read_text_lines(a.c_str(), &lines), -1);
    EXPECT_EQ(append_text(list(".queue").c_str(), "x\n"), -1);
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
