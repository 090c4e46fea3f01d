/* Process-wide resources of the agent: the device library handle, the
 * semaphores and mutexes every subsystem shares, the retry limit and the
 * small helpers around them. All are created by init_cpe() at start-up and
 * live until the process ends.
 */
#ifndef QUILLON_BASE_GLOBAL_RES_H
#define QUILLON_BASE_GLOBAL_RES_H

#include <pthread.h>
#include <semaphore.h>

/* The device function library (libboard.so), opened once by init_cpe();
 * written only during start-up, read by every thread afterwards. */
extern void *handle;

/* Counting semaphores (values at creation in brackets). */
extern sem_t SEM_INFORM;        /* [0] posted by every inform trigger */
extern sem_t SEM_CONNECTED;     /* [1] the single connection slot */
extern sem_t SEM_SEND;          /* [0] one post per buffer queued for sending */
extern sem_t SEM_RECV;          /* [0] one post per received buffer */
extern sem_t SEM_HANDLER_ABORT; /* [0] posted when the session handler ends */

/* Guards both parameter trees (root and root181). */
extern pthread_mutex_t tree_lock;

/* Attempts of the current Inform that failed; written by the event loop and
 * the session threads one at a time (a session runs after the loop hands it
 * over), reset to 0 at start-up. */
extern int inform_retry;

/* 1 when the ACS URL names the CDRouter test ACS; set once at start-up. */
extern int checkcdrouter;

/* Configuration key 0x30000a read at start-up; read-only afterwards. */
extern int tr181;

/* Looks a device library function up in `handle` by name; nullptr when it
 * is missing, with the loader's error text logged (module given). */
[[nodiscard]] void *board_symbol(const char *name, int module);

/* Calls the device library function of that name without arguments: its
 * result, or -1 when it cannot be found. */
int dev_func(const char *name);

/* Current time in whole seconds since the Unix epoch. */
long dev_get_cur_time(void);

/* Destroys SEM_SEND, SEM_RECV and SEM_HANDLER_ABORT and creates them anew
 * with value 0, so that no post of a former session survives. 0 or -1. */
[[nodiscard]] int reset_sys_sem(void);

/* max_try_time, read and written under try_time_lock. */
void set_max_try_time(int n);
[[nodiscard]] int get_max_try_time(void);

/* Sets inform_retry to 0 and creates try_time_lock. 0 or -1. */
[[nodiscard]] int init_try_time(void);

/* Sends sig to thread: 0 when sent, -1 when not or when thread is 0. */
int post_signal(pthread_t thread, int sig);

/* Creates a detached thread running start(arg) into *thread, on a stack
 * mapped for it, which reap_ended_threads unmaps once the thread has ended
 * (the C library would keep the stack of an ended thread, with the pages it
 * touched, for a later one); with 16 such stacks not yet unmapped, or no
 * memory for one, on a stack of the C library's. Returns 0, or the step
 * that failed (THREAD_ATTR_FAILED, THREAD_DETACH_FAILED,
 * THREAD_CREATE_FAILED); *err receives the error number. */
#define THREAD_ATTR_FAILED 1
#define THREAD_DETACH_FAILED 2
#define THREAD_CREATE_FAILED 3
[[nodiscard]] int create_detached_thread(pthread_t *thread, void *(*start)(void *), void *arg, int *err);

/* Unmaps the stacks of the threads of create_detached_thread that have
 * ended; never waits for one. Creating a thread does it too; the event loop
 * does it while it waits. */
void reap_ended_threads(void);

/* The cause text of a failed pthread_create, for the message
 * "pthread_create(<thread>) failed, show cause: ? <cause>\n":
 * EAGAIN "too much thread numbers.", EINVAL "thread id illegality.",
 * anything else "unknown.". */
const char *thread_error_cause(int err);

/* Starts a detached thread and logs a failure (module given) as
 * "Thread attribute creation failed\n", "Set detached attribute failed\n"
 * or "Create thread <name> failed\n". 0 or -1. */
[[nodiscard]] int start_thread_logged(pthread_t *thread, void *(*start)(void *), void *arg, const char *name,
                                      int module);

/* Starts a detached thread and logs a failure (module given) as
 * "pthread_create(<name>) failed, show cause: ? <cause>\n". 0 or -1. */
[[nodiscard]] int start_thread_classified(pthread_t *thread, void *(*start)(void *), void *arg, const char *name,
                                          int module);

/* Gives back to the system the pages of the calling thread's stack below
 * its current frame: before a long wait, and as the last call of a thread
 * that ends (the C library keeps the stacks of ended threads for new ones,
 * with what they had touched). Pages given back read as zeros when touched
 * again, and nothing below the current frame is live. */
void release_thread_stack(void);

/* Blocks the calling thread for ever; the body of a long-lived thread whose
 * service is not part of this build. */
[[noreturn]] void idle_forever(void);

#endif
