/* Configuration database client: byte strings under 32-bit keys, shared by
 * every program of the router.
 *
 * Keys with bit 31 set are run-time status values and live in a volatile
 * store that a reboot clears; all other keys are settings that survive a
 * restart and a power cut. Integers are stored as 4 bytes in host order,
 * IPv4 addresses in network order, strings with their NUL.
 *
 * Every call returns an int: a negative value is one of the CDB_RC_ codes.
 * The functions are safe to call from several threads and processes at once.
 */
#ifndef QUILLON_COMMON_CFGDB_H
#define QUILLON_COMMON_CFGDB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. */
#define CDB_O_EXCL 0x0080  /* create the database; fail if one exists */
#define CDB_O_TRUNC 0x0280 /* create the database or empty an existing one */

/* Read flags. */
#define CDB_R_ZERO 0x0001   /* buffer zeroed first: a missing key reads 0 or "" */
#define CDB_R_0xFF 0x0002   /* buffer set to FF first: a missing integer reads -1 */
#define CDB_R_ZSTR 0x0004   /* a NUL-terminated string within size, "" if missing */
#define CDB_R_NONE 0x0008   /* no special handling */
#define CDB_R_TRUNC 0x0100  /* a value longer than size is cut to fit */
#define CDB_R_TRUNCZ 0x0200 /* a string is cut to fit and NUL-terminated */
#define CDB_R_EXPAND 0x0400 /* the rest of the buffer after the value is zeroed */
#define CDB_R_SNUM 0x4000   /* signed number delivered in size bytes */
#define CDB_R_UNUM 0x8000   /* unsigned number delivered in size bytes */

/* Write flags. */
#define CDB_W_ZERO 0x0001  /* plain write */
#define CDB_W_0xFF 0x0002  /* plain write */
#define CDB_W_ZSTR 0x0004  /* a string, stored up to its NUL, at most size bytes */
#define CDB_W_NONE 0x0008  /* plain write */
#define CDB_W_RMID 0x0100  /* remove the key (buf null, size 0) */
#define CDB_W_EDIT 0x0200  /* change an existing key only */
#define CDB_W_SNUM 0x4000  /* a signed number of size 1, 2, 4 or 8 bytes */
#define CDB_W_UNUM 0x8000  /* an unsigned number of size 1, 2, 4 or 8 bytes */

/* Accepted in read and write flags and ignored (the database tool sets it). */
#define CDB_F_TOOL 0x0080

/* Return codes. */
#define CDB_RC_SUCCESS 0
#define CDB_RC_NOID (-61)     /* no such key */
#define CDB_RC_BUFFER (-105)  /* value does not fit, or is over the size limit */
#define CDB_RC_OPENED (-24)   /* too many open handles */
#define CDB_RC_OPENFAIL (-13) /* root missing, unwritable or not a database */
#define CDB_RC_BADFD (-9)     /* not an open handle */
#define CDB_RC_EINVAL (-22)   /* bad argument or unknown flag */
#define CDB_RC_OTHERS (-5)    /* storage failure (disk full, I/O error) */

/* The largest value one key can hold, in bytes (its length fits four hex
 * digits, as the dump file writes it). */
#define CDB_MAX_VALUE 65535

/* The most handles one process can hold at once. */
#define CDB_MAX_HANDLES 64

int open_cfgdb(const char *root, int oflags);
int read_cfgdb(int handle, unsigned int key, void *buf, int size, int rflags);
int write_cfgdb(int handle, unsigned int key, const void *buf, int size, int wflags);
int close_cfgdb(int handle);
int dump_cfgdb(int handle, unsigned int *key, void *buf, int size);

/* Batches: between begin_batch_cfgdb and end_batch_cfgdb the settings the
 * calling thread writes on the handle's database (through any handle on it)
 * are kept by the thread, which reads them back meanwhile; the outermost
 * end_batch_cfgdb with commit non-zero writes them all in one transaction,
 * synced once (values a key already holds are left alone). A crash before
 * leaves every setting as it was. Other threads and processes see none of
 * it until then and are never held up; dump_cfgdb walks the stored values.
 * Status keys are written at once as always. Batches nest; commit 0 drops
 * the whole batch. Every begin_batch_cfgdb that returned 0 needs its
 * end_batch_cfgdb on the same thread. */
int begin_batch_cfgdb(int handle);
int end_batch_cfgdb(int handle, int commit);

/* Closes the database files of every root of this process on which no call
 * is under way and no batch is open; its handles stay valid, and the next
 * call on one opens the files again. For a long-lived process going idle:
 * it gives back what LMDB holds per open database (its page lists and
 * buffers, the mappings of the files). Returns the number of roots closed. */
int trim_cfgdb(void);

#ifdef __cplusplus
}
#endif

#endif
