// Placeholder.
#include "lib_at_daemon.h"
void mw_sleep_us(long) {}
void mw_sleep_s(int) {}
void mw_scale_timeout(long *, long *) {}
int64_t mw_now_us() { return 0; }
