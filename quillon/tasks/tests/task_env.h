// A temporary agent for the task tests: TreeEnv's directory and ROUTER_ROOT
// (the configuration database lives below it), the task, fr.conf and
// dl.conf paths in it, the task functions of the test device library, and
// empty task, request, event and changed-parameter lists.
#ifndef QUILLON_TASKS_TESTS_TASK_ENV_H
#define QUILLON_TASKS_TESTS_TASK_ENV_H

#include "tree_env.h"

#include <cstdint>
#include <cstring>
#include <semaphore.h>
#include <sys/stat.h>

#include "CLI.h"
#include "cpe_req_list.h"
#include "cpe_task_list.h"
#include "download.h"
#include "event.h"

class TaskEnv : public TreeEnv {
protected:
    void SetUp() override
    {
        TreeEnv::SetUp();
        (void)copy_field(task_conf_path, sizeof task_conf_path, (dir + "/tasklist_conf.conf").c_str());
        (void)copy_field(fr_conf_path, sizeof fr_conf_path, (dir + "/fr.conf").c_str());
        (void)copy_field(dl_conf_path, sizeof dl_conf_path, (dir + "/dl.conf").c_str());
        (void)copy_field(dev_reboot_func, sizeof dev_reboot_func, "tk_reboot");
        (void)copy_field(dev_factoryreset_func, sizeof dev_factoryreset_func, "tk_factory_reset");
        (void)copy_field(dev_diagnostic_func, sizeof dev_diagnostic_func, "tk_diagnostic");
        ASSERT_EQ(pthread_mutex_init(&tree_lock, nullptr), 0);
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(init_changed_param_name_list(), 0);
        ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
        ASSERT_EQ(init_request(), 0);
        init_task_list();
        download_at_once_flag = 0;
        calls()[0] = '\0';
        diagnostic_result() = 0;
    }

    void TearDown() override
    {
        init_task_list();
        while (cpe_req_list_head.next != &cpe_req_list_head)
            del_req(cpe_req_list_head.next);
        for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
            n->sent = 1;
        modify_event_list();
        for (ChangedParamNode *n = changed_param_name_list_head.next; n != &changed_param_name_list_head; n = n->next)
            n->sent = 1;
        flush_changed_param_list();
        sem_destroy(&SEM_INFORM);
        TreeEnv::TearDown();
    }

    template <typename T> static T &dev_global(const char *name)
    {
        return *static_cast<T *>(dlsym(handle, name));
    }
    // The task functions of the device library called so far, in order.
    static char *calls() { return &dev_global<char>("tk_calls"); }
    static int &diagnostic_result() { return dev_global<int>("tk_diagnostic_result"); }
    static char *dev_value() { return &dev_global<char>("tk_value"); }

    static std::vector<std::string> tasks()
    {
        std::vector<std::string> out;
        for (const TaskNode *n = cpe_task_list_head.next; n != &cpe_task_list_head; n = n->next)
            out.emplace_back(n->name);
        return out;
    }

    static std::vector<std::string> events()
    {
        std::vector<std::string> out;
        for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
            out.emplace_back(n->code);
        return out;
    }

    // Posts of SEM_INFORM since the last call.
    static int posts()
    {
        int n = 0;
        while (sem_trywait(&SEM_INFORM) == 0)
            ++n;
        return n;
    }

    // The bytes of a task file holding these names.
    static std::string task_file(const std::vector<std::string> &names)
    {
        std::string out;
        const auto count = static_cast<int32_t>(names.size());
        out.append(reinterpret_cast<const char *>(&count), sizeof count);
        for (const std::string &name : names) {
            std::string record(TASK_RECORD_SIZE, '\0');
            record.replace(0, name.size(), name);
            out += record;
        }
        return out;
    }

    std::string task_file_now() const { return read_file(task_conf_path); }

    void put_task_file(const std::string &bytes) const
    {
        std::ofstream(task_conf_path, std::ios::binary) << bytes;
    }
};

#endif
