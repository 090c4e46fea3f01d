// The task list: insertion order, running the list at the end of a session,
// the task file, restoring after a restart, and the value-change check.
#include "task_env.h"

#include <cstdlib>

#include "agent_conf.h"
#include "cfgdb.h"
#include "dl_conf.h"
#include "param_attri.h"

namespace {

// Queues one task as its RPC would: "trf_download@1" is a download
// transferred during the session, "trf_download" a deferred one. The
// caller keeps the arguments when the kind was already queued.
int queue(const std::string &kind)
{
    const bool download = kind.rfind("trf_download", 0) == 0;
    void *args = nullptr;
    if (download) {
        download_at_once_flag = kind == "trf_download@1" ? 1 : 0;
        auto *dl = static_cast<TR_download *>(calloc(1, sizeof(TR_download)));
        (void)copy_field(dl->command_key, sizeof dl->command_key, "dl");
        args = dl;
    } else if (kind == "trf_upload") {
        args = calloc(1, sizeof(TR_upload));
    }
    const int before = count_task_list(&cpe_task_list_head);
    const int rc = add_task_list(download ? "trf_download" : kind.c_str(), args);
    if (rc != 0 || count_task_list(&cpe_task_list_head) == before)
        free(args);
    return rc;
}

using Names = std::vector<std::string>;

class TaskList : public TaskEnv {};

TEST_F(TaskList, InsertionOrder)
{
    const struct {
        Names queued;
        Names expected;
    } rows[] = {
        {{"dev_reboot", "factory_reset", "trf_download"}, {"factory_reset", "trf_download", "dev_reboot"}},
        {{"dev_reboot", "trf_upload"}, {"trf_upload", "dev_reboot"}},
        {{"dev_reboot", "dev_reboot"}, {"dev_reboot"}},
        {{"dev_reboot", "dev_diagnostic", "factory_reset"}, {"dev_diagnostic", "factory_reset", "dev_reboot"}},
        {{"dev_diagnostic", "dev_reboot", "factory_reset"}, {"dev_diagnostic", "factory_reset", "dev_reboot"}},
        {{"trf_upload", "trf_download@1"}, {"trf_upload", "trf_download"}},
        {{"trf_download@1", "trf_upload"}, {"trf_upload", "trf_download"}},
        {{"dev_reboot", "dev_diagnostic", "trf_upload", "trf_download@1"},
         {"trf_upload", "trf_download", "dev_diagnostic", "dev_reboot"}},
        {{"dev_diagnostic", "trf_download@1"}, {"trf_download", "dev_diagnostic"}},
        {{"trf_download", "dev_reboot", "trf_upload", "trf_upload"}, {"trf_upload", "trf_download", "dev_reboot"}},
    };
    for (const auto &row : rows) {
        init_task_list();
        for (const std::string &t : row.queued)
            ASSERT_EQ(queue(t), 0) << t;
        EXPECT_EQ(tasks(), row.expected) << ::testing::PrintToString(row.queued);
    }
}

TEST_F(TaskList, RefusedKinds)
{
    for (const char *name : {"rm -rf /", "", "DEV_REBOOT", "dev_reboot "})
        EXPECT_EQ(add_task_list(name, nullptr), -1) << name;
    EXPECT_EQ(add_task_list(nullptr, nullptr), -1);
    // A deferred download needs arguments to store.
    download_at_once_flag = 0;
    EXPECT_EQ(add_task_list("trf_download", nullptr), -1);
    EXPECT_TRUE(tasks().empty());
}

TEST_F(TaskList, DeferredDownloadIsStoredFirst)
{
    ASSERT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_NONE);
    ASSERT_EQ(queue("trf_download"), 0);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_DOWNLOAD);
    DlConfRecord stored;
    ASSERT_EQ(read_dl_conf(dl_conf_path, &stored), 0);
    EXPECT_STREQ(stored.download.command_key, "dl");
    // A download transferred during the session stores nothing.
    ASSERT_EQ(clear_dl_conf(dl_conf_path), 0);
    init_task_list();
    ASSERT_EQ(queue("trf_download@1"), 0);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_NONE);
}

// Running the list at the end of a session: which device functions run, in
// which order, and what the run leaves behind.
TEST_F(TaskList, ExecTask)
{
    const struct {
        Names queued;
        int diagnostic;
        int rc;
        const char *calls;
        Names events;
        Names file; // the task file afterwards; "-" when it was not written
    } rows[] = {
        {{}, 0, 1, "", {}, {"-"}},
        {{"dev_reboot"}, 0, 0, "reboot ", {}, {"-"}},
        // A successful diagnostic ends the run: the reboot behind it is not
        // carried out.
        {{"dev_reboot", "dev_diagnostic"}, 0, 0, "diagnostic ", {"8 DIAGNOSTICS COMPLETE"}, {"-"}},
        {{"dev_reboot", "dev_diagnostic"}, 5, 0, "diagnostic reboot ", {"8 DIAGNOSTICS COMPLETE"}, {"-"}},
        // The factory reset runs first and saves the tasks behind it.
        {{"dev_reboot", "factory_reset", "trf_download"}, 0, 0, "factory_reset reboot ", {},
         {"trf_download", "dev_reboot"}},
        {{"factory_reset"}, 0, 0, "factory_reset reboot ", {}, {}},
        // The upload runs first (no file type: reported as a failed
        // transfer) and the run goes on.
        {{"dev_reboot", "trf_upload"}, 0, 0, "reboot ", {"7 TRANSFER COMPLETE"}, {"-"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.queued));
        init_task_list();
        calls()[0] = '\0';
        diagnostic_result() = row.diagnostic;
        std::remove(task_conf_path);
        for (const std::string &t : row.queued)
            ASSERT_EQ(queue(t), 0);
        EXPECT_EQ(exec_task(), row.rc);
        EXPECT_STREQ(calls(), row.calls);
        EXPECT_EQ(events(), row.events);
        EXPECT_EQ(posts(), static_cast<int>(row.events.size()));
        if (row.file == Names{"-"})
            EXPECT_FALSE(std::filesystem::exists(task_conf_path));
        else
            EXPECT_EQ(task_file_now(), row.file.empty() ? std::string() : task_file(row.file));
        for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
            n->sent = 1;
        modify_event_list();
    }
}

TEST_F(TaskList, FactoryResetSetsTheFlag)
{
    ASSERT_EQ(write_fr_conf(fr_conf_path, 0), 0);
    ASSERT_EQ(queue("factory_reset"), 0);
    EXPECT_EQ(exec_task(), 0);
    EXPECT_EQ(read_fr_conf(fr_conf_path), 1);
}

TEST_F(TaskList, MissingLibraryFunctionDropsItsTask)
{
    (void)copy_field(dev_factoryreset_func, sizeof dev_factoryreset_func, "no_such_function");
    (void)copy_field(dev_diagnostic_func, sizeof dev_diagnostic_func, "no_such_function");
    ASSERT_EQ(queue("dev_reboot"), 0);
    ASSERT_EQ(queue("factory_reset"), 0);
    ASSERT_EQ(queue("dev_diagnostic"), 0);
    EXPECT_EQ(exec_task(), 0);
    // Only the reboot ran; the diagnostic still reports.
    EXPECT_STREQ(calls(), "reboot ");
    EXPECT_EQ(events(), Names{"8 DIAGNOSTICS COMPLETE"});
    EXPECT_TRUE(tasks().empty());
}

TEST_F(TaskList, UploadRecreatesTheAttributeFile)
{
    TR_param_attr rec{};
    (void)copy_field(rec.name, sizeof rec.name, "InternetGatewayDevice.X");
    rec.noti = 2;
    ASSERT_EQ(init_attr(), 0);
    ASSERT_EQ(write_attr_conf(ATTR_CONF_RECORDS, 1, &rec), 0);
    ASSERT_EQ(queue("trf_upload"), 0);
    EXPECT_EQ(exec_task(), 0);
    int count = -1;
    EXPECT_EQ(read_attr_conf(ATTR_CONF_COUNT, &count, nullptr), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(read_file(attri_conf_path).size(), 4u);
}

TEST_F(TaskList, WriteTaskToFile)
{
    ASSERT_EQ(queue("dev_reboot"), 0);
    ASSERT_EQ(queue("trf_upload"), 0);
    ASSERT_EQ(queue("dev_diagnostic"), 0);
    EXPECT_EQ(write_task_to_file(), 0);
    EXPECT_TRUE(tasks().empty());
    const std::string bytes = task_file_now();
    ASSERT_EQ(bytes.size(), 4u + 3 * 268);
    EXPECT_EQ(bytes, task_file({"trf_upload", "dev_diagnostic", "dev_reboot"}));
    struct stat st{};
    ASSERT_EQ(stat(task_conf_path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // An empty list is a file of length 0.
    EXPECT_EQ(write_task_to_file(), -1);
    EXPECT_EQ(task_file_now(), "");
    EXPECT_TRUE(std::filesystem::exists(task_conf_path));
}

// Restoring at start-up from the task file.
TEST_F(TaskList, InitUnfinishedTask)
{
    std::string full_name(TASK_RECORD_SIZE, 'x');
    const struct {
        const char *what;
        std::string file; // "" with missing: no file at all
        bool missing;
        int rc;
        const char *calls;
        std::string after; // the task file afterwards
        Names events;
    } rows[] = {
        {"no file", "", true, 2, "", "", {}},
        {"length 0", "", false, 2, "", "", {}},
        {"count only, short", std::string("\1\0", 2), false, 2, "", "", {}},
        {"count 0", task_file({}), false, 1, "", task_file({}), {}},
        {"negative count", std::string("\xff\xff\xff\xff", 4), false, 1, "", std::string("\xff\xff\xff\xff", 4), {}},
        {"foreign name", task_file({"dev_reboot", "format_flash"}), false, -1, "", "", {}},
        {"name without NUL", task_file({full_name}), false, -1, "", "", {}},
        {"truncated record", task_file({"dev_reboot", "dev_diagnostic"}).substr(0, 4 + 268 + 100), false, -1, "",
         "", {}},
        {"count beyond the records", task_file({"dev_reboot"}).replace(0, 1, "\3"), false, -1, "", "", {}},
        {"reboot and upload are dropped", task_file({"dev_reboot", "trf_upload"}), false, 0, "", "", {}},
        {"diagnostic ends the run", task_file({"dev_reboot", "dev_diagnostic", "dev_reboot"}), false, 0,
         "diagnostic ", task_file({"dev_reboot"}), {"8 DIAGNOSTICS COMPLETE"}},
        {"factory reset saves what follows", task_file({"factory_reset", "dev_diagnostic"}), false, 0,
         "factory_reset reboot ", task_file({"dev_diagnostic"}), {}},
        {"a download that cannot resume is dropped", task_file({"trf_download", "dev_reboot"}), false, 0, "", "", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        init_task_list();
        calls()[0] = '\0';
        std::remove(task_conf_path);
        if (!row.missing)
            put_task_file(row.file);
        EXPECT_EQ(init_unfinished_task(), row.rc);
        EXPECT_STREQ(calls(), row.calls);
        EXPECT_EQ(task_file_now(), row.after);
        EXPECT_EQ(events(), row.events);
        (void)posts();
        for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
            n->sent = 1;
        modify_event_list();
    }
}

TEST_F(TaskList, RestoredTasksLoadInOrder)
{
    put_task_file(task_file({"trf_upload", "trf_download", "dev_diagnostic", "factory_reset", "dev_reboot"}));
    EXPECT_EQ(read_task_from_file(), 0);
    EXPECT_EQ(tasks(), (Names{"trf_upload", "trf_download", "dev_diagnostic", "factory_reset", "dev_reboot"}));
    for (const TaskNode *n = cpe_task_list_head.next; n != &cpe_task_list_head; n = n->next)
        EXPECT_EQ(n->func_param_struct, nullptr);
}

// The value-change check over the parameters with stored attributes: a
// parameter is reported only when its value changed since the last check.
class ValueCheck : public TaskEnv {
protected:
    void SetUp() override
    {
        TaskEnv::SetUp();
        const std::string model = R"(<obj name="InternetGatewayDevice" rw="0">
  <obj name="ManagementServer" rw="0">
    <param name="Watched" type="s" rw="2" noti="0" dev_func="tk_text"/>
    <param name="NATDetected" type="s" rw="2" noti="0" dev_func="tk_text"/>
    <param name="Secret" type="s" rw="1" noti="0" dev_func="tk_text"/>
  </obj>
</obj>)";
        ASSERT_EQ(init_trees(wrap(model)), 0) << log();
    }

    static std::vector<std::string> changed()
    {
        std::vector<std::string> out;
        for (ChangedParamNode *n = changed_param_name_list_head.next; n != &changed_param_name_list_head;
             n = n->next)
            out.emplace_back(n->name);
        return out;
    }

    static void store_attributes(const Names &names, int noti)
    {
        std::vector<TR_param_attr> recs(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            (void)copy_field(recs[i].name, sizeof recs[i].name, names[i].c_str());
            recs[i].noti = noti;
        }
        ASSERT_EQ(write_attr_conf(ATTR_CONF_RECORDS, static_cast<int>(recs.size()), recs.data()), 0);
    }
};

const char kWatched[] = "InternetGatewayDevice.ManagementServer.Watched";
const char kNat[] = "InternetGatewayDevice.ManagementServer.NATDetected";
const char kSecret[] = "InternetGatewayDevice.ManagementServer.Secret";

TEST_F(ValueCheck, ReportsOnlyChangedValues)
{
    store_attributes({kWatched, kNat, kSecret}, 2);
    for (const char *p : {kWatched, kNat})
        static_cast<TRFParam *>(param_search(p))->noti = 2;
    (void)copy_field(dev_value(), 64, "one");
    EXPECT_EQ(init_unfinished_task(), 2); // notes the values; no task file
    EXPECT_EQ(exec_task(), 1);
    EXPECT_TRUE(changed().empty());
    EXPECT_EQ(posts(), 0);

    (void)copy_field(dev_value(), 64, "two");
    EXPECT_EQ(exec_task(), 1);
    EXPECT_EQ(changed(), Names{kWatched}); // NATDetected is left out
    EXPECT_EQ(events(), Names{"4 VALUE CHANGE"});
    EXPECT_EQ(posts(), 1); // active: a new session

    // Unchanged since: nothing more.
    EXPECT_EQ(exec_task(), 1);
    EXPECT_EQ(posts(), 0);
}

TEST_F(ValueCheck, PassiveChangeWaitsForTheNextInform)
{
    store_attributes({kWatched}, 1);
    static_cast<TRFParam *>(param_search(kWatched))->noti = 1;
    (void)copy_field(dev_value(), 64, "one");
    EXPECT_EQ(exec_task(), 1);
    (void)copy_field(dev_value(), 64, "two");
    EXPECT_EQ(exec_task(), 1);
    EXPECT_EQ(changed(), Names{kWatched});
    EXPECT_EQ(posts(), 0);
}

TEST_F(ValueCheck, MissingAttributeFileIsSkipped)
{
    std::remove(attri_conf_path);
    ASSERT_EQ(queue("dev_reboot"), 0);
    EXPECT_EQ(exec_task(), 0);
    EXPECT_STREQ(calls(), "reboot ");
}

} // namespace
