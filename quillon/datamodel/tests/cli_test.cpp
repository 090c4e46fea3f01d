// The local change channel: value changes filtered by notification, the
// periodic settings, instances added and removed, logging settings and the
// messages that are refused.
#include "tree_env.h"

#include <cstring>
#include <semaphore.h>

#include "CLI.h"
#include "cfgdb.h"
#include "event.h"
#include "param_attri.h"

namespace {

// A ManagementServer with one parameter per notification class and the
// three periodic settings, and a multi-instance object with its template.
const char kModel[] = R"(<obj name="InternetGatewayDevice" rw="0">
  <obj name="ManagementServer" rw="0">
    <param name="Active" type="s" rw="2" noti="2" dev_func="tdev_text"/>
    <param name="Passive" type="s" rw="2" noti="1" dev_func="tdev_text"/>
    <param name="Off" type="s" rw="2" noti="0" dev_func="tdev_text"/>
    <param name="PeriodicInformEnable" type="b" rw="2" noti="0" dev_func="tdev_int"/>
    <param name="PeriodicInformInterval" type="u" rw="2" noti="2" dev_func="tdev_int"/>
    <param name="PeriodicInformTime" type="d" rw="2" noti="1" dev_func="tdev_text"/>
  </obj>
  <obj name="PortMapping" rw="1" max="16" obj_dev_func="tdev_object">
    <obj name="0" rw="1">
      <param name="Enable" type="b" rw="2" dev_func="tdev_int"/>
    </obj>
  </obj>
</obj>)";

const char kMs[] = "InternetGatewayDevice.ManagementServer.";
const char kPm[] = "InternetGatewayDevice.PortMapping.";

// Each test gets a tree built from kModel, empty event and changed-parameter lists and a
// SEM_INFORM count of zero, so every list entry and post it sees comes from its own messages.
class CliTest : public TreeEnv {
protected:
    void SetUp() override
    {
        TreeEnv::SetUp();
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(init_changed_param_name_list(), 0);
        // With the count starting at 0, posts() reports exactly the Informs requested since SetUp.
        ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
        ASSERT_EQ(init_trees(wrap(kModel)), 0) << log();
    }

    void TearDown() override
    {
        // Nodes are marked sent before flushing because the flush drops sent nodes and keeps
        // waiting ones, as the in-flight test below shows, so marking all of them empties the
        // list.
        for (ChangedParamNode *n = changed_param_name_list_head.next; n != &changed_param_name_list_head; n = n->next)
            n->sent = 1;
        flush_changed_param_list();
        // The event list is emptied the same way: every node is marked sent, then
        // modify_event_list runs.
        for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
            n->sent = 1;
        modify_event_list();
        sem_destroy(&SEM_INFORM);
        TreeEnv::TearDown();
    }

    static std::vector<std::string> events()
    {
        std::vector<std::string> out;
        for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
            out.emplace_back(n->code);
        return out;
    }

    // Names in the changed-parameter list, "*" marking one sent.
    static std::vector<std::string> changed()
    {
        std::vector<std::string> out;
        for (ChangedParamNode *n = changed_param_name_list_head.next; n != &changed_param_name_list_head;
             n = n->next)
            out.push_back(std::string(n->name) + (n->sent == 1 ? "*" : ""));
        return out;
    }

    // Posts of SEM_INFORM since the last call.
    static int posts()
    {
        int n = 0;
        // sem_trywait never blocks and each success uses up one post, so a second call without new
        // posts returns 0.
        while (sem_trywait(&SEM_INFORM) == 0)
            ++n;
        return n;
    }

    static void set_force_notify(int value)
    {
        const int h = open_cfgdb(nullptr, 0);
        ASSERT_GE(h, 0);
        // write_cfgdb returns the number of bytes written, which is 4 for the int.
        EXPECT_EQ(write_cfgdb(h, CDBID_FORCE_NOTIFY, &value, sizeof value, CDB_W_NONE), 4);
        EXPECT_EQ(close_cfgdb(h), 0);
    }

    static std::string ms(const char *name) { return std::string(kMs) + name; }
};

TEST_F(CliTest, ValueChangesFollowTheNotificationOfEachParameter)
{
    // Command 2 carries one or more full parameter paths separated by any run of spaces.
    const std::string active = ms("Active"), passive = ms("Passive"), off = ms("Off");
    struct Row {
        const char *what;
        std::string message;
        int force; // CDBID_FORCE_NOTIFY, -1 for none
        int rc;
        std::vector<std::string> events;
        std::vector<std::string> changed;
        int posts;
    } const rows[] = {
        {"active", "2 " + active, -1, 0, {"4 VALUE CHANGE"}, {active}, 1},
        {"passive: recorded, no Inform now", "2 " + passive, -1, 0, {"4 VALUE CHANGE"}, {passive}, 0},
        {"off", "2 " + off, -1, 0, {}, {}, 0},
        {"active then off", "2 " + active + " " + off, -1, 0, {"4 VALUE CHANGE"}, {active}, 1},
        {"passive and active", "2  " + passive + "   " + active, -1, 0, {"4 VALUE CHANGE"}, {passive, active}, 1},
        {"off made active by the key", "2 " + off, 1, 0, {"4 VALUE CHANGE"}, {off}, 1},
        {"off with the key at 0", "2 " + off, 0, 0, {}, {}, 0},
        {"an unknown path stops the rest", "2 " + passive + " " + ms("Nope") + " " + active, -1, -1, {}, {passive},
         0},
        {"an object is not a parameter", "2 " + std::string(kMs), -1, -1, {}, {}, 0},
    };
    // Calling TearDown and SetUp makes each row start from a fresh tree and empty lists, including
    // the first row, which replaces the fixture's own SetUp.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        // The key is written only after SetUp and only when the row asks for it, so the rows
        // marked -1 leave it as the fresh setup has it.
        if (r.force >= 0)
            set_force_notify(r.force);
        EXPECT_EQ(process_mq(r.message.c_str()), r.rc) << log();
        EXPECT_EQ(events(), r.events);
        EXPECT_EQ(changed(), r.changed);
        EXPECT_EQ(posts(), r.posts);
    }
    // The refusal of the object row is logged with the object path, which keeps its own trailing
    // dot, followed by the message's full stop.
    EXPECT_NE(log().find("Not find " + std::string(kMs) + ".\n"), std::string::npos);
}

TEST_F(CliTest, TheKeyTurnsNotificationZeroIntoTwoForGood)
{
    set_force_notify(1);
    const char *paths[] = {"InternetGatewayDevice.ManagementServer.Off"};
    EXPECT_EQ(val_changed(paths, 1), 2);
    EXPECT_EQ(par(paths[0])->noti, 2);
    EXPECT_NE(log().find("Parameter's notification is 2.Agent will send this parameter to acs at once.\n"),
              std::string::npos);
}

TEST_F(CliTest, OneWaitingNodePerNameAndANewOneBesideTheInFlightOne)
{
    const std::string active = ms("Active");
    const std::string msg = "2 " + active;
    ASSERT_EQ(process_mq(msg.c_str()), 0);
    // A second change of the same name, while the first is still unsent, adds no node; the
    // duplicate is only logged.
    ASSERT_EQ(process_mq(msg.c_str()), 0);
    EXPECT_EQ(changed(), std::vector<std::string>{active});
    EXPECT_NE(log().find("node " + active + " already exists in changed_param_name_list\n"), std::string::npos);
    // The Inform in flight carries the first; a change meanwhile waits.
    changed_param_name_list_head.next->sent = 1;
    ASSERT_EQ(process_mq(msg.c_str()), 0);
    // Once the waiting node is marked sent, a new change gets its own unsent node after it instead
    // of being merged into the one already in flight.
    EXPECT_EQ(changed(), (std::vector<std::string>{active + "*", active}));
    flush_changed_param_list();
    // The flush drops the sent node and keeps the one still waiting.
    EXPECT_EQ(changed(), std::vector<std::string>{active});
    display_changed_param_name_list();
    EXPECT_NE(log().find("node 0 is " + active + "\n"), std::string::npos);
}

TEST_F(CliTest, PeriodicSettingsAndTheirParameters)
{
    struct Row {
        const char *message;
        std::vector<std::string> changed;
        int posts;
    } const rows[] = {
        {"5 600", {ms("PeriodicInformInterval")}, 1}, // notification 2
        {"8 1", {}, 0},                               // notification 0
        {"9 1700000000", {ms("PeriodicInformTime")}, 0}, // notification 1
    };
    // The flag is cleared first so that the check at the end shows it was set by one of the rows.
    set_flag_periodtime_change(0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.message);
        TearDown();
        SetUp();
        EXPECT_EQ(process_mq(r.message), 0) << log();
        EXPECT_EQ(changed(), r.changed);
        EXPECT_EQ(events(), r.changed.empty() ? std::vector<std::string>{} : std::vector<std::string>{"4 VALUE CHANGE"});
        EXPECT_EQ(posts(), r.posts);
    }
    // These values were set by different rows, so they survive the TearDown and SetUp between
    // rows.
    EXPECT_EQ(get_g_period_iv(), 600);
    EXPECT_EQ(get_g_period_enable(), 1);
    EXPECT_EQ(get_g_period_time(), 1700000000L);
    EXPECT_EQ(get_flag_periodtime_change(), 1);
}

TEST_F(CliTest, BootstrapRetriesAndLogging)
{
    // Command 1 queues the bootstrap event and posts one Inform.
    EXPECT_EQ(process_mq("1"), 0);
    EXPECT_EQ(events(), std::vector<std::string>{"0 BOOTSTRAP"});
    EXPECT_EQ(posts(), 1);

    EXPECT_EQ(process_mq("4 7"), 0);
    EXPECT_EQ(get_max_try_time(), 7);

    // Command 3 takes four numbers: level, output mode, size and module, in that order.
    EXPECT_EQ(process_mq("3 3 1 64 6"), 0);
    EXPECT_EQ(def_level, 3);
    EXPECT_EQ(log_out_mode, 1);
    EXPECT_EQ(log_size, 64);
    EXPECT_EQ(log_module, 6);
    EXPECT_EQ(process_mq("3 4 1 0 0"), 0); // size 0 keeps the size
    EXPECT_EQ(log_size, 64);
    EXPECT_NE(log().find("call set_logger() success.\n"), std::string::npos);
}

TEST_F(CliTest, InstancesAddedAndRemovedInTheTreeOnly)
{
    const std::string pm(kPm);
    // Command 6 takes an object path and an instance number; the instance is built from the
    // template "0", so instance 12 gets an Enable parameter.
    const std::string add = "6 " + pm + " 12";
    ASSERT_EQ(process_mq(add.c_str()), 0) << log();
    ASSERT_NE(par((pm + "12.Enable").c_str()), nullptr);
    // Adding an instance number that already exists fails with -1.
    EXPECT_EQ(process_mq(add.c_str()), -1);
    EXPECT_NE(log().find("Add object " + pm + " failed\n"), std::string::npos);

    // Pairs in order: the first stays when the second fails.
    const std::string two = "6 " + pm + " 3 " + pm + "Enable. 4";
    EXPECT_EQ(process_mq(two.c_str()), -1);
    EXPECT_NE(obj((pm + "3.").c_str()), nullptr);

    // Records of instance 12 leave attri.conf; another instance's stay.
    TR_param_attr recs[2] = {};
    copy_field(recs[0].name, sizeof recs[0].name, (pm + "12.Enable").c_str());
    copy_field(recs[1].name, sizeof recs[1].name, (pm + "3.Enable").c_str());
    recs[0].noti = recs[1].noti = 2;
    const int32_t count = 2;
    // attri.conf holds a 4-byte count followed by the raw records, here 2 records with
    // notification 2.
    write("attri.conf", std::string(reinterpret_cast<const char *>(&count), 4) +
                            std::string(reinterpret_cast<const char *>(recs), sizeof recs));
    const std::string del = "7 " + pm + "12.";
    // Command 7 removes the instance from the tree and drops the attri.conf records under its
    // path.
    ASSERT_EQ(process_mq(del.c_str()), 0) << log();
    EXPECT_EQ(obj((pm + "12.").c_str()), nullptr);
    int left = -1;
    TR_param_attr *raw = nullptr;
    ASSERT_EQ(read_attr_conf(ATTR_CONF_RECORDS, &left, &raw), 0);
    ASSERT_EQ(left, 1);
    EXPECT_STREQ(raw[0].name, (pm + "3.Enable").c_str());
    free(raw);
    EXPECT_EQ(process_mq(del.c_str()), -1);
    EXPECT_NE(log().find("Del object " + pm + "12. failed\n"), std::string::npos);
}

TEST_F(CliTest, RemovalNeedsANumberedInstancePath)
{
    const std::string pm(kPm);
    ASSERT_EQ(process_mq(("6 " + pm + " 5").c_str()), 0);
    // Each path is refused: one with no trailing dot, the template "0", the multi-instance object
    // itself, the root, and instance 9, which was never added.
    for (const std::string &path : {pm + "5", pm + "0.", pm, std::string("InternetGatewayDevice."), pm + "9."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(process_mq(("7 " + path).c_str()), -1);
    }
    EXPECT_NE(log().find("object is not a instance of multi object\n"), std::string::npos);
    // None of the refused removals touched the tree: the template and instance 5 are still there.
    EXPECT_EQ(child_names(obj(pm.c_str())), (std::vector<std::string>{"0", "5"}));
}

TEST_F(CliTest, MalformedMessagesAreDroppedWithoutEffect)
{
    std::string many = "2";
    // The loop adds CLI_MAX_ENTRIES + 1 entries, one over the limit; the expected log gives that
    // number as 101.
    for (int i = 0; i <= CLI_MAX_ENTRIES; ++i)
        many += " a";
    struct Row {
        std::string message;
        const char *logged;
    } const rows[] = {
        {"", "Receive wrong MQ string.\n"},
        {"   ", "Receive wrong MQ string.\n"},
        {"0", "Receive wrong MQ string.\n"},
        {"10 5", "Receive wrong MQ string.\n"},
        {"x 1", "Receive wrong MQ string.\n"},
        {"3 1 2 3", "Command 3 lacks a number.\n"},
        {"5", "Command 5 lacks a number.\n"},
        {"6 " + std::string(kPm), "Command 6 needs path and number pairs.\n"},
        {many, "Too many entries (101) in one message.\n"},
    };
    // The level is saved so the test can show that no refused command 3 changed the logging
    // settings.
    const int level = def_level;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.message);
        // The search starts at this row's log offset, so a message logged for an earlier row
        // cannot satisfy this one.
        const size_t from = log().size();
        EXPECT_EQ(process_mq(r.message.c_str()), -1);
        EXPECT_NE(log().find(r.logged, from), std::string::npos);
    }
    EXPECT_EQ(def_level, level);
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(posts(), 0);
    // A text without its NUL is cut to the channel's size, not read past.
    char unterminated[CLI_MSG_TEXT_SIZE + 8];
    // The buffer is all '2' digits, so the cut text is one huge number, matches no command, and is
    // refused.
    memset(unterminated, '2', sizeof unterminated);
    EXPECT_EQ(process_mq(unterminated), -1);
}

} // namespace
