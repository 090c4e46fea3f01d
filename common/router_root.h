/* The root prefix of every fixed absolute path the router's programs use.
 *
 * The environment variable ROUTER_ROOT (empty or unset on the router) is put
 * in front of paths such as /lib/libboard.so or /var/cfgdb, so that tests and
 * the demo run each program inside a directory of their own.
 */
#ifndef QUILLON_COMMON_ROUTER_ROOT_H
#define QUILLON_COMMON_ROUTER_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The prefix: the value of ROUTER_ROOT as set, or "" when unset. */
const char *router_root(void);

/* Writes the prefix followed by abs_path (which starts with '/') into out.
 * Returns 0, or -1 when the result does not fit in size bytes (out then
 * holds ""). */
int router_path(char *out, size_t size, const char *abs_path);

#ifdef __cplusplus
}
#endif

#endif
