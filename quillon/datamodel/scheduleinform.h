/* ScheduleInform: an Inform with "3 SCHEDULED" and "M ScheduleInform" after
 * DelaySeconds, raised by a timer thread of its own. */
#ifndef QUILLON_DATAMODEL_SCHEDULEINFORM_H
#define QUILLON_DATAMODEL_SCHEDULEINFORM_H

#include <mxml.h>

/* Width of the kept CommandKey, with the NUL. */
#define SCH_COMMAND_KEY_SIZE 33
/* Timers that may wait at once; a ScheduleInform beyond them is refused
 * with fault 9004, so that no ACS can make the agent start threads without
 * bound. */
#define SCH_MAX_PENDING 64

/* The arguments of the last ScheduleInform. */
struct SchInform {
    int delay_seconds;
    char command_key[SCH_COMMAND_KEY_SIZE];
};

/* Written by the session handler thread; each timer thread copies it at
 * its start, before the handler may write it again. */
extern SchInform sch_inform;

/* Reads DelaySeconds (decimal digits only, at most INT_MAX) and CommandKey
 * (first 32 characters), answers ScheduleInformResponse and starts the
 * timer. Bad or missing arguments: fault 9003; too many timers pending:
 * fault 9004. 0, or -1 when nothing could be built. */
[[nodiscard]] int process_schedule_inform(mxml_node_t *method);

/* The timer thread: waits sch_inform's delay, then adds "M ScheduleInform"
 * with its command key and "3 SCHEDULED" and posts SEM_INFORM. */
void *func_delay_seconds(void *arg);

/* Timers started and not yet ended. */
[[nodiscard]] int sch_inform_pending(void);

#endif
