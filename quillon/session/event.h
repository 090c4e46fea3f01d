/* The event list, the periodic inform settings and timer, the boot events
 * and the event loop that turns events into sessions.
 */
#ifndef QUILLON_SESSION_EVENT_H
#define QUILLON_SESSION_EVENT_H

#include <pthread.h>

/* One event; nodes form a circular doubly linked list around the sentinel
 * event_list_head, in insertion order. A code occurs at most once. */
struct EventNode {
    char code[65];        /* e.g. "1 BOOT" */
    char command_key[35];
    int sent;             /* 1 once put into an Inform */
    EventNode *next;
    EventNode *prev;
};

/* Guarded by event_list_lock. */
extern EventNode event_list_head;
extern pthread_mutex_t event_list_lock;
/* Held by the event loop during one pass. */
extern pthread_mutex_t event_session_lock;

/* Set by init_iv from agent.conf during start-up; read by init_event. */
extern char reboot_cmd_key[33];
extern int flag_reboot;

/* The periodic inform timer thread. */
extern pthread_t p_timer;

/* Appends the event (or clears the sent mark of an existing one). 0 or -1. */
[[nodiscard]] int add_event(const char *code, const char *command_key);
/* Removes the event with this code; -1 when there is none. */
int del_event(const char *code);
/* Removes every event marked sent, except "7 TRANSFER COMPLETE" while a
 * TransferComplete request is queued. */
void modify_event_list(void);
/* Empty list and the six mutexes of this module. 0 or -1. */
[[nodiscard]] int init_event_list(void);

/* Periodic inform settings, each under its own mutex. */
void set_g_period_enable(int enable);
[[nodiscard]] int get_g_period_enable(void);
void set_g_period_iv(int seconds);
[[nodiscard]] int get_g_period_iv(void);
void set_g_period_time(long seconds);
[[nodiscard]] long get_g_period_time(void);
void set_flag_periodtime_change(int flag);
[[nodiscard]] int get_flag_periodtime_change(void);

/* The next periodic inform time for now n, phase f and interval iv. */
[[nodiscard]] long init_first_time(long n, long f, long iv);

/* Loads the periodic settings, the pending reboot and max_try_time from
 * agent.conf. 0 or -1. */
[[nodiscard]] int init_iv(void);
/* Starts p_timer. 0 or -1. */
[[nodiscard]] int init_timer(void);

/* Calls the device library function of that name without arguments: its
 * result, or -1 when it cannot be found. */
int dev_func(const char *name);

/* Queues the boot events and runs the event loop until a stop is
 * requested: 0 then, -1 on a failure before the loop. */
int init_event(void);

/* After an InformResponse: clears the reboot pending flag of agent.conf
 * (and key 0x300051) once the "M Reboot" of that reboot was accepted. 0, or
 * -1 when agent.conf cannot be rewritten. */
int clear_reboot_flag(void);

/* Asks the event loop to end (async-signal-safe: the SIGTERM handler calls
 * it); waits of the loop end within about a second. */
void request_agent_stop(void);

/* A task asked the device library to reboot the device (or reset it): from
 * then on the event loop starts no session and no stored download; the
 * agent waits for the end. Atomic; any thread. */
void note_reboot_requested(void);
[[nodiscard]] int reboot_requested(void);
/* 1 once a stop was requested. */
[[nodiscard]] int agent_stop_requested(void);

#endif
