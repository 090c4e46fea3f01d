/* Single-instance pid files held with an flock.
 *
 * The process that holds an exclusive flock on its pid file is the live
 * instance; the kernel drops the lock when it dies, so a file left behind by
 * a killed process is told apart from a live one by the free lock.
 */
#ifndef QUILLON_COMMON_PID_FILE_H
#define QUILLON_COMMON_PID_FILE_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum pid_state {
    PID_OWNED,  /* this process holds the file; its pid is written */
    PID_BUSY,   /* a live process holds it */
    PID_STALE,  /* left by a dead process: removed, this call refuses */
    PID_FAILED, /* could not be made */
};

struct pid_file {
    char path[4096];
    int fd; /* open and locked while owned, else -1 */
};

/* Takes the pid file abs_path (below the root prefix, router_root.h). */
enum pid_state take_pid_file(struct pid_file *pf, const char *abs_path);

/* Writes the calling process's pid into an owned file again (after fork()
 * the lock stays with the child that keeps the descriptor). 0 or -1. */
int rewrite_pid_file(struct pid_file *pf);

/* Removes an owned file, then drops the lock. */
void release_pid_file(struct pid_file *pf);

/* The pid in the file abs_path when a live process holds the file's lock
 * and the pid is positive; else 0. */
pid_t pid_file_holder(const char *abs_path);

#ifdef __cplusplus
}
#endif

#endif
