// The agent's system log.
#include "sys_log.h"

#include <syslog.h>

void sys_log_open(void) { openlog("Quillon", 0, LOG_USER); }

void sys_log_info(const char *text) { syslog(LOG_INFO, "%s", text); }
