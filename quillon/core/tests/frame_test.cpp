// The shared pieces start-up builds: global helpers, the event list, the
// periodic schedule and the buffer pool.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "event.h"
#include "global_res.h"
#include "logger.h"
#include "qbuf.h"

namespace {

TEST(GlobalResTest, ThreadErrorCause)
{
    EXPECT_STREQ(thread_error_cause(EAGAIN), "too much thread numbers.");
    EXPECT_STREQ(thread_error_cause(EINVAL), "thread id illegality.");
    EXPECT_STREQ(thread_error_cause(EPERM), "unknown.");
}

TEST(GlobalResTest, PostSignalAndTryTime)
{
    def_level = 0;
    EXPECT_EQ(post_signal(0, 6), -1);
    EXPECT_EQ(post_signal(pthread_self(), 0), 0); // signal 0: only checks the thread
    ASSERT_EQ(init_try_time(), 0);
    EXPECT_EQ(inform_retry, 0);
    set_max_try_time(7);
    EXPECT_EQ(get_max_try_time(), 7);
}

TEST(EventTest, FirstPeriodicTime)
{
    // now N = 1000, interval I = 60.
    struct Case {
        long f, expected;
    } const cases[] = {
        {1000, 1000},      // F = N
        {1060, 1000},      // F - N = I
        {1030, 1030},      // 0 < F - N < I
        {1000 - 15, 1045}, // F < N: first F + kI not before N
        {1000 - 120, 1000},
        {1000 + 130, 1010}, // F - N > I: stepped back to within I after N
        {1000 + 120, 1060},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.f);
        EXPECT_EQ(init_first_time(1000, c.f, 60), c.expected);
    }
    EXPECT_EQ(init_first_time(1000, 900, 0), 1000); // no interval: no spin
}

TEST(EventTest, AddAndRemoveEvents)
{
    def_level = 0;
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    ASSERT_EQ(add_event("M Reboot", "abc"), 0);
    ASSERT_EQ(add_event("1 BOOT", ""), 0); // once per code
    ASSERT_EQ(event_list_head.next->next->next, &event_list_head);
    EXPECT_STREQ(event_list_head.next->code, "1 BOOT");
    EXPECT_STREQ(event_list_head.prev->command_key, "abc");

    event_list_head.next->sent = 1;
    event_list_head.prev->sent = 1;
    ASSERT_EQ(add_event("1 BOOT", ""), 0); // re-added while sent: unmarked, survives
    modify_event_list();
    ASSERT_EQ(event_list_head.next->next, &event_list_head);
    EXPECT_STREQ(event_list_head.next->code, "1 BOOT");
    EXPECT_EQ(del_event("1 BOOT"), 0);
    EXPECT_EQ(del_event("1 BOOT"), -1);
}

TEST(QbufTest, PoolMovesBetweenQueues)
{
    QbufQueue empty{}, send{};
    ASSERT_EQ(init_list_member(&empty), 0);
    ASSERT_EQ(init_list_member(&send), 0);
    ASSERT_EQ(empty.create(&empty, QBUF_POOL_SIZE), 0);
    EXPECT_EQ(empty.count_of(&empty), 8);
    Qbuf *b = empty.take(&empty);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->set_text(b, "POST / HTTP/1.1\r\n"), 0);
    send.append(&send, b);
    EXPECT_EQ(send.count_of(&send), 1);
    EXPECT_EQ(send.move(&send, &empty), 0);
    EXPECT_EQ(send.move(&send, &empty), -1);
    EXPECT_EQ(empty.count_of(&empty), 8);
    // The moved buffer went to the end of the queue.
    EXPECT_STREQ(reinterpret_cast<Qbuf *>(empty.head.prev)->get_data(b), "POST / HTTP/1.1\r\n");
    char small[5];
    EXPECT_EQ(b->copy_out(b, small, sizeof small), -1);
    EXPECT_STREQ(small, "POST");
    const std::string too_long(QBUF_DATA_SIZE, 'x');
    EXPECT_EQ(b->set_text(b, too_long.c_str()), -1);
    EXPECT_STREQ(b->data, "");
    EXPECT_EQ(empty.reset_lock(&empty), 0);
    empty.destroy(&empty);
    send.destroy(&send);
}

} // namespace
