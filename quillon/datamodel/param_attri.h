/* attri.conf: the parameter attributes (notification and access list) the
 * ACS has changed, kept across restarts and applied to the trees at start-up.
 *
 * Binary, host byte order: a signed 32-bit record count N, then N records of
 * 332 bytes (TR_param_attr) with no gap. Only the first N records count; the
 * file may be longer. A copy of the whole file is kept in the configuration
 * database in 1024-byte chunks from key CDBID_ATTRI_CONF on.
 *
 * The file is written only under tree_lock (or during start-up).
 */
#ifndef QUILLON_DATAMODEL_PARAM_ATTRI_H
#define QUILLON_DATAMODEL_PARAM_ATTRI_H

#include <stdint.h>

#include <vector>

struct TRFObject;
struct TRFParam;

/* One record of attri.conf, exactly as stored. */
struct TR_param_attr {
    char name[256];        /* full parameter path, NUL-terminated */
    int32_t reserved;      /* written as 0, ignored */
    int32_t noti;          /* 0 off, 1 passive, 2 active */
    char access_list[68];  /* NUL-terminated */
};
static_assert(sizeof(TR_param_attr) == 332, "attri.conf record layout");

/* The database copy of attri.conf: chunks of 1024 bytes at consecutive keys. */
#define CDBID_ATTRI_CONF 0x300031u
#define ATTRI_CONF_CHUNK 1024

/* read_attr_conf / write_attr_conf modes. */
#define ATTR_CONF_COUNT 4   /* the count only */
#define ATTR_CONF_RECORDS 5 /* the count and the records */

/* Creates attri.conf holding the count 0 when it does not exist and copies
 * it into the database. 0 or -1. */
[[nodiscard]] int init_attr(void);

/* Mode 4: *count only. Mode 5: *count and *records, a new array of *count
 * records (null for 0) that the caller frees with free(). A count that is
 * negative or larger than the file holds is refused. 0 or -1. */
[[nodiscard]] int read_attr_conf(int mode, int *count, TR_param_attr **records);

/* Copies the whole of attri.conf into the database from CDBID_ATTRI_CONF on
 * and removes the key after the last chunk. 0 or -1. */
[[nodiscard]] int copy_attr_conf_to_cdb(void);

/* Overwrites the start of attri.conf, keeping what lies after: mode 4 the
 * count only, mode 5 the count and `count` records. The file is replaced
 * whole (temporary file, fsync, rename) and then copied into the database.
 * 0 or -1. */
[[nodiscard]] int write_attr_conf(int mode, int count, const TR_param_attr *records);

/* edit_attri_conf operations. */
#define ATTRI_APPEND 1  /* a new record after the last one that counts */
#define ATTRI_REMOVE 2  /* record k goes, the later ones move down */
#define ATTRI_REPLACE 3 /* record k takes the notification and access list */

/* Applies one operation to attri.conf through write_attr_conf. `k` is the
 * record index for ATTRI_REMOVE and ATTRI_REPLACE. 0 or -1. */
[[nodiscard]] int edit_attri_conf(int op, int k, const TR_param_attr *record);

/* The index of the record whose path equals path, -2 when there is none, -1
 * when the file cannot be read. */
[[nodiscard]] int param_in_attri_conf(const char *path);

/* What a SetParameterAttributes change means for attri.conf. */
enum AttriDecision { ATTRI_NONE, ATTRI_STORE, ATTRI_DROP };

/* attri.conf while one request changes it: read on the first change, edited
 * in memory, and written (with its database copy) once at the end. The
 * result is byte for byte what the same changes applied one by one through
 * edit_attri_conf leave: the records that count, then whatever earlier,
 * longer versions of the file left behind them. */
struct AttriEdit {
    bool loaded;
    bool changed;
    std::vector<char> image;            /* the whole file as it will be written */
    std::vector<TR_param_attr> records; /* the records that count */
};

/* Applies one decision for the parameter p, whose full path is path, to
 * edit: store its noti and access_list (appended or replaced), or drop its
 * record. 0, or -1 when attri.conf cannot be read. */
[[nodiscard]] int handle_conf(AttriEdit *edit, AttriDecision decision, const char *path, const struct TRFParam *p);

/* Writes an edited attri.conf (temporary file, fsync, rename) and copies it
 * into the database; nothing when nothing changed. 0, -1 when the file was
 * not written, -2 when it was but its database copy failed. */
[[nodiscard]] int finish_attri_edit(AttriEdit *edit);

/* Removes from attri.conf every record of the instance at `path` (an object
 * path ending in "."): every record whose parameter path begins with it.
 * `instance` is the tree node about to be removed (for the log; may be
 * null). The file is rewritten and not copied into the database. 0, or -1
 * (also for a path without its final dot). */
[[nodiscard]] int del_attri_conf(const char *path, const TRFObject *instance);

#endif
