// Placeholder.
#include "lib_at_daemon.h"
int sms_capacity_check(int, const char *) { return 0; }
void sms_check(int) {}
void sms_signal_work(int) {}
void sms_remote_notify(int) {}
int sms_make_dir(int) { return -1; }
