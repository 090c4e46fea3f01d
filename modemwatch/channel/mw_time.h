// The daemon's time base. Every sleep, exchange time-out and clock read of
// the daemon goes through these. The environment variable
// MODEMWATCH_TIME_DIVISOR (tests only) divides every duration by a whole
// number; unset or 1 on the router.
#ifndef QUILLON_MODEMWATCH_MW_TIME_H
#define QUILLON_MODEMWATCH_MW_TIME_H

#include <cstdint>

void mw_sleep_us(long microseconds);
void mw_sleep_s(int seconds);
// Scales an exchange time-out in place (never below a small floor, so a
// scaled exchange still waits for a real tty).
void mw_scale_timeout(long *seconds, long *microseconds);
// Monotonic now in microseconds; scaled durations measured with it compare
// with the same scaled numbers the daemon uses (the clock runs divisor times
// faster).
int64_t mw_now_us();
// The divisor in force (1 on the router).
long mw_time_divisor();
// The call the time base makes after every sleep (and when a signal cut one
// short); none until one is set. The frame sets its SIGTERM check here, so a
// long pause of any unit never delays the shutdown.
void mw_set_wake_hook(void (*hook)());

#endif
