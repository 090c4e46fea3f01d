/* What makes the agent inform, shared by every subsystem that raises an
 * event and the event loop that turns events into sessions: the event list,
 * the periodic inform settings, and the agent's stop and reboot flags.
 *
 * Producers in every layer (the change channel, the connection request
 * server, the STUN client, the retry schedule, the tasks) add events and
 * post SEM_INFORM; the event loop (session/event.h) reads and trims the list.
 */
#ifndef QUILLON_BASE_EVENT_LIST_H
#define QUILLON_BASE_EVENT_LIST_H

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

/* Appends the event (or clears the sent mark of an existing one). 0 or -1. */
[[nodiscard]] int add_event(const char *code, const char *command_key);
/* Removes the event with this code; -1 when there is none. */
int del_event(const char *code);
/* Removes every event marked sent for which keep (may be null) does not
 * say it stays; keep runs under event_list_lock. */
void remove_sent_events(bool (*keep)(const EventNode *event));
/* Empty list and the five mutexes of this module. 0 or -1. */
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

/* Asks the event loop to end (async-signal-safe: the SIGTERM handler calls
 * it); waits of the loop end within about a second. */
void request_agent_stop(void);
/* 1 once a stop was requested. */
[[nodiscard]] int agent_stop_requested(void);

/* A task asked the device library to reboot the device (or reset it): from
 * then on the event loop starts no session and no stored download; the
 * agent waits for the end. Atomic; any thread. */
void note_reboot_requested(void);
[[nodiscard]] int reboot_requested(void);

#endif
