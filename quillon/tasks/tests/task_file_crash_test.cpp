// A process killed at any point while it rewrites the task file leaves the
// old list or the new one, never a file that loses or garbles a task.
#include "task_env.h"

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

class TaskFileCrash : public TaskEnv {};

TEST_F(TaskFileCrash, KilledWhileRewriting)
{
    const Names lists[2] = {{"trf_upload", "dev_diagnostic", "dev_reboot"}, {"factory_reset", "dev_reboot"}};
    const std::string images[2] = {task_file(lists[0]), task_file(lists[1])};
    put_task_file(images[0]);
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 20000);
    int seen[2] = {0, 0};
    for (int round = 0; round < 150; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned i = 0;; ++i) {
                for (const std::string &name : lists[i % 2])
                    if (add_task_list(name.c_str(), nullptr) != 0)
                        _exit(3);
                (void)write_task_to_file();
            }
        }
        usleep(static_cast<useconds_t>(delay_us(rng)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        const std::string now = task_file_now();
        ASSERT_TRUE(now == images[0] || now == images[1]) << "round " << round << ": " << now.size() << " bytes";
        ++seen[now == images[0] ? 0 : 1];
        // What was left is read back whole.
        ASSERT_EQ(read_task_from_file(), 0);
        EXPECT_EQ(tasks(), lists[now == images[0] ? 0 : 1]);
        init_task_list();
    }
    // Both lists were caught, so the kills did land during rewrites.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}

} // namespace
