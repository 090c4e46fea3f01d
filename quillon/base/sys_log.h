/* The system log of the agent (identity "Quillon", facility user). Kept
 * apart from logger.h, whose level names overlap those of <syslog.h>. */
#ifndef QUILLON_BASE_SYS_LOG_H
#define QUILLON_BASE_SYS_LOG_H

/* Opens the system log. */
void sys_log_open(void);
/* Writes one line at priority LOG_INFO. */
void sys_log_info(const char *text);

#endif
