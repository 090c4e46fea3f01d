/* The device function library (libboard.so): how the agent reaches the
 * device. The agent opens it at start-up and looks every function up by the
 * name that param.xml gives (dlsym), at each use. All functions return int.
 *
 * "locate" is the owner's four instance numbers, outermost first, the rest 0.
 */
#ifndef QUILLON_COMMON_BOARD_H
#define QUILLON_COMMON_BOARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Operations of parameter and object functions. */
#define BOARD_GET 0
#define BOARD_SET 1
#define BOARD_ADD 0
#define BOARD_DELETE 1

/* Size of the zeroed text buffer handed to a get of an 's' or 'B' value;
 * the Inform hands a larger one (BOARD_INFORM_TEXT_SIZE). */
#define BOARD_TEXT_SIZE 12000
#define BOARD_INFORM_TEXT_SIZE 25600

/* wandev writes at most this many bytes (a name of at most 99 characters). */
#define BOARD_WAN_PARAM_SIZE 100

/* Results of a parameter set. */
#define BOARD_SET_APPLIED 0
#define BOARD_SET_REBOOT 1     /* applied, the device must reboot */
#define BOARD_SET_DIAGNOSTIC 2 /* queue a diagnostic */
#define BOARD_SET_BOOTSTRAP 3  /* raise "0 BOOTSTRAP" */
#define BOARD_SET_INVALID (-2) /* invalid value (fault 9007) */

/* Values by parameter type:
 *   'b', 'i', 'u': a 32-bit int (booleans 0 or 1);
 *   's', 'B':      NUL-terminated text in a zeroed buffer;
 *   'd':           a signed 32-bit int, seconds since the Unix epoch (UTC;
 *                  1901-12-13 to 2038-01-19), 0 for the Unknown Time
 *                  (0001-01-01T00:00:00Z), in the buffer's first 4 bytes,
 *                  for get, set and Inform alike; the agent converts to and
 *                  from dateTime text. */

/* dev_func of a parameter; also paramkey (op BOARD_SET, text) and the
 * identity functions manu, oui, class and serial (op BOARD_GET, text). */
typedef int (*board_param_fn)(int op, void *value, int *locate);

/* obj_dev_func: add (op 0, *inout receives the new instance number, locate of
 * the object) or delete (op 1, *inout holds the instance number, locate of
 * the instance). 0 done, 1 done and reboot needed, other: failure. */
typedef int (*board_object_fn)(int op, int *inout, int *locate);

/* obj_instance_func: fills ids with the instance numbers present (zeros are
 * skipped); returns 0. The agent hands as many zeroed ints as the object's
 * max attribute in param.xml, so a library lists at most that many: the max
 * of every table it lists must be at least the table's size. */
typedef int (*board_instance_fn)(int *ids, int *locate);

typedef int (*board_void_fn)(void);                    /* init_cfgdb, install, taskreb, factory_reset,
                                                          diagnostic, downsys, downkil */
typedef int (*board_text_fn)(char *text);              /* wandev (a buffer of at least
                                                          BOARD_WAN_PARAM_SIZE bytes), trcmd */
typedef int (*board_data_fn)(char *data, int length);  /* taskwst, taskweb, taskfla, upfig, uplog */
typedef int (*board_parse_fn)(char *data, int length, int kind); /* downpar */

#ifdef __cplusplus
}
#endif

#endif
