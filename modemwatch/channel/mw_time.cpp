// The daemon's time base: every sleep, exchange time-out and clock read goes
// through here, divided by MODEMWATCH_TIME_DIVISOR when a test sets it.
#include "mw_time.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

// A scaled exchange still waits this long (or its full time when shorter)
// so that a real tty has time to answer.
constexpr long kFloorUs = 100 * 1000;

// What the time base keeps: the frame's wake-up call, set once at start.
struct TimeBase {
    void (*wake)() = nullptr;
};
TimeBase g_time;

void on_wake()
{
    if (g_time.wake != nullptr)
        g_time.wake();
}

long divisor()
{
    static const long value = [] {
        const char *text = std::getenv("MODEMWATCH_TIME_DIVISOR");
        if (text == nullptr || *text == '\0')
            return 1L;
        char *end = nullptr;
        long v = std::strtol(text, &end, 10);
        return (*end == '\0' && v >= 1 && v <= 1000) ? v : 1L;
    }();
    return value;
}

int64_t raw_now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

long mw_time_divisor() { return divisor(); }

void mw_set_wake_hook(void (*hook)()) { g_time.wake = hook; }

void mw_sleep_us(long microseconds)
{
    if (microseconds <= 0)
        return;
    int64_t end = raw_now_us() + microseconds / divisor();
    for (;;) {
        int64_t left = end - raw_now_us();
        if (left <= 0)
            break;
        struct timespec ts = {static_cast<time_t>(left / 1000000),
                              static_cast<long>(left % 1000000) * 1000};
        if (nanosleep(&ts, nullptr) == 0)
            break;
        if (errno != EINTR)
            break;
        on_wake();
    }
    on_wake();
}

void mw_sleep_s(int seconds)
{
    if (seconds > 0)
        mw_sleep_us(static_cast<long>(seconds) * 1000000L);
}

void mw_scale_timeout(long *seconds, long *microseconds)
{
    long d = divisor();
    if (d == 1)
        return;
    int64_t us = static_cast<int64_t>(*seconds) * 1000000 + *microseconds;
    if (us <= 0)
        return;
    int64_t scaled = us / d;
    int64_t floor = us < kFloorUs ? us : kFloorUs;
    if (scaled < floor)
        scaled = floor;
    *seconds = static_cast<long>(scaled / 1000000);
    *microseconds = static_cast<long>(scaled % 1000000);
}

int64_t mw_now_us() { return raw_now_us() * divisor(); }
