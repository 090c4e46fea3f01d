/* The event loop that turns events into sessions: the periodic inform
 * timer, the boot events, and the trimming of the event list (base's
 * event_list.h) after an InformResponse.
 */
#ifndef QUILLON_SESSION_EVENT_H
#define QUILLON_SESSION_EVENT_H

#include <pthread.h>

#include "event_list.h"

/* Held by the event loop during one pass. */
extern pthread_mutex_t event_session_lock;

/* Set by init_iv from agent.conf during start-up; read by init_event. */
extern char reboot_cmd_key[33];
extern int flag_reboot;

/* Removes every event marked sent, except "7 TRANSFER COMPLETE" while a
 * TransferComplete request is queued. */
void modify_event_list(void);

/* The periodic inform timer thread. */
extern pthread_t p_timer;

/* The next periodic inform time for now n, phase f and interval iv. */
[[nodiscard]] long init_first_time(long n, long f, long iv);

/* Loads the periodic settings, the pending reboot and max_try_time from
 * agent.conf. 0 or -1. */
[[nodiscard]] int init_iv(void);
/* Starts p_timer. 0 or -1. */
[[nodiscard]] int init_timer(void);

/* Queues the boot events and runs the event loop until a stop is
 * requested: 0 then, -1 on a failure before the loop. */
/* Whether this is the first start after installing: 0 yes, 1 no, -1 the
 * device library failed. The library is asked once (it records the install
 * then); later calls return the same answer. */
int check_first_install(void);
int init_event(void);

/* After an InformResponse: clears the reboot pending flag of agent.conf
 * (and key 0x300051) once the "M Reboot" of that reboot was accepted. 0, or
 * -1 when agent.conf cannot be rewritten. */
int clear_reboot_flag(void);


#endif
