// The event list, the next periodic time and the pending request list.
#include "cpe_req_list.h"
#include "event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> events(void)
{
    std::vector<std::string> out;
    for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
        out.push_back(std::string(n->code) + "|" + n->command_key + "|" + std::to_string(n->sent));
    return out;
}

void mark_all_sent(void)
{
    for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
        n->sent = 1;
}

class EventList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(init_event_list(), 0);
    }
    void TearDown() override
    {
        mark_all_sent();
        modify_event_list();
    }
};

TEST_F(EventList, CodesOccurOnceAndAReAddedEventSurvivesTheRemoval)
{
    ASSERT_EQ(add_event("0 BOOTSTRAP", ""), 0);
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    ASSERT_EQ(add_event("M Reboot", "abc"), 0);
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"0 BOOTSTRAP||0", "1 BOOT||0", "M Reboot|abc|0"}));

    // An Inform carried all three; a value change arrives twice meanwhile
    // and BOOT is added again: both survive the InformResponse, once each.
    mark_all_sent();
    ASSERT_EQ(add_event("4 VALUE CHANGE", ""), 0);
    ASSERT_EQ(add_event("4 VALUE CHANGE", ""), 0);
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    modify_event_list();
    EXPECT_EQ(events(), (std::vector<std::string>{"1 BOOT||0", "4 VALUE CHANGE||0"}));

    EXPECT_EQ(del_event("1 BOOT"), 0);
    EXPECT_EQ(del_event("1 BOOT"), -1);
    EXPECT_EQ(del_event("1 BOO"), -1); // codes compare exactly
    EXPECT_EQ(events(), (std::vector<std::string>{"4 VALUE CHANGE||0"}));
}

TEST_F(EventList, LongFieldsAreCut)
{
    const std::string code(100, 'c');
    const std::string key(100, 'k');
    ASSERT_EQ(add_event(code.c_str(), key.c_str()), 0);
    EXPECT_EQ(std::string(event_list_head.next->code), code.substr(0, 64));
    EXPECT_EQ(std::string(event_list_head.next->command_key), key.substr(0, 34));
}

TEST(PeriodicTime, NextTimeFromNowPhaseAndInterval)
{
    struct {
        long n, f, iv, expected;
        const char *why;
    } const cases[] = {
        {1000, 130, 60, 1030, "phase in the past: first F + k*I not before N"},
        {1000, 40, 60, 1000, "phase in the past, a whole step lands on N"},
        {1000, 1000, 60, 1000, "F = N"},
        {1000, 1060, 60, 1000, "F - N = I"},
        {1000, 1030, 60, 1030, "0 < F - N < I"},
        {1000, 1250, 60, 1010, "F - N > I: stepped back to at most I after N"},
        {1000, 1240, 60, 1060, "F - N > I, landing exactly I after N"},
        {1000, 1500, 0, 1500, "interval 0 does not divide by zero"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(init_first_time(c.n, c.f, c.iv), c.expected) << c.why;
}

// The agent's pending requests: one per name, the first one kept.
TEST(RequestList, OnePerNameFirstKept)
{
    ASSERT_EQ(init_request(), 0);
    EXPECT_EQ(search_req_node("TransferComplete"), nullptr);
    void *first = malloc(8);
    void *second = malloc(8);
    ASSERT_EQ(add_req("TransferComplete", first), 0);
    ASSERT_EQ(add_req("TransferComplete", second), 0);
    free(second); // still the caller's
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);
    CpeRequest *r = search_req_node("TransferComplete");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->data, first);
    EXPECT_EQ(r->retry_count, 0);

    ASSERT_EQ(add_req("Other", nullptr), 0);
    CpeRequest *other = search_req_node("Other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(insert_request(other, nullptr), 0); // nothing to add for other names
    del_req(other);
    del_req(r);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
}

} // namespace
