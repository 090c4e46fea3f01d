/* Reboot and FactoryReset: both only queue a task, which runs once the
 * session has ended. */
#ifndef QUILLON_TASKS_FACTORY_RESET_H
#define QUILLON_TASKS_FACTORY_RESET_H

#include <mxml.h>

/* Stores the CommandKey and the pending flag in agent.conf, queues
 * "dev_reboot" and answers RebootResponse; fault 9002 when the CommandKey
 * is missing or anything fails. 0, or -1 when nothing could be built. */
[[nodiscard]] int process_reboot(mxml_node_t *method);

/* Queues "factory_reset" and answers FactoryResetResponse. 0, or -1 when
 * the task cannot be queued (no reply) or the reply cannot be built. */
[[nodiscard]] int process_factoryreset(mxml_node_t *method);

#endif
