/* The transfer results still to be reported: one record per accepted
 * Download or Upload, kept in the file transfer_results next to dl.conf
 * from the moment the transfer is accepted until the ACS has answered its
 * TransferComplete. A record is "in progress" until the outcome is known;
 * one found in progress at start-up was cut off by a crash or a power cut
 * and is reported as failed (9010 Download failure, 9011 Upload failure).
 *
 * The file is replaced whole (temporary file, fsync, rename, fsync of the
 * directory), so a crash or power cut leaves the old queue or the new one.
 * Layout, integers big-endian:
 *   0  4   "QTCR"
 *   4  1   version, 1
 *   5  3   zero
 *   8  4   the id the next record gets
 *   12 4   number of records (at most TC_MAX_RESULTS)
 *   16     the records, TC_RECORD_SIZE bytes each:
 *          0 4 id (not 0), 4 1 state, 5 3 zero, 8 4 fault code (signed),
 *          12 4 start time, 16 4 complete time, 20 32 command key,
 *          52 256 fault string (texts NUL padded; a NUL ends them)
 */
#ifndef QUILLON_TASKS_TC_QUEUE_H
#define QUILLON_TASKS_TC_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dl_conf.h"

#define TC_MAX_RESULTS 32
#define TC_HEADER_SIZE 16
#define TC_RECORD_SIZE 308
#define TC_FILE_MAX (TC_HEADER_SIZE + TC_MAX_RESULTS * TC_RECORD_SIZE)

/* States of a record. */
#define TC_DONE 0
#define TC_DOWNLOAD 1 /* a download in progress */
#define TC_UPLOAD 2   /* an upload in progress */

struct TcResult {
    uint32_t id;
    int state;
    TR_transfer transfer;
};

struct TcQueue {
    uint32_t next_id;
    int count;
    TcResult results[TC_MAX_RESULTS];
};

/* A queue is 10 KiB: callers take one from the heap for the time they use
 * it (null when out of memory), held by a TcQueuePtr. */
struct TcQueueFree {
    void operator()(TcQueue *q) const { std::free(q); }
};
using TcQueuePtr = std::unique_ptr<TcQueue, TcQueueFree>;
[[nodiscard]] inline TcQueue *tc_queue_new(void)
{
    return static_cast<TcQueue *>(std::calloc(1, sizeof(TcQueue)));
}

/* Reads a queue file's bytes into *out. 0, or -1 (logged) for anything
 * that is not a queue of this layout. */
[[nodiscard]] int tc_parse(const unsigned char *data, size_t len, TcQueue *out);

/* The bytes of q in the file's layout into out (TC_FILE_MAX bytes): their
 * number. */
size_t tc_format(const TcQueue *q, unsigned char *out);

/* The queue as stored: 0 (a missing file is an empty queue), or -1 when
 * the file cannot be read; a file that does not parse is set aside as
 * transfer_results.bad (logged) and the queue is empty. */
[[nodiscard]] int tc_load(TcQueue *out);

/* Appends a record with state and t's values and stores the queue before it
 * returns; *id names it. 0, or -1 (full: TC_MAX_RESULTS, or not stored). */
[[nodiscard]] int tc_add(int state, const TR_transfer *t, uint32_t *id);

/* The record id gets t's values and the state done, stored. 0, or -1 (no
 * such record, or not stored). */
[[nodiscard]] int tc_finish(uint32_t id, const TR_transfer *t);

/* Removes the record id (the ACS has its result). 0, or -1. */
[[nodiscard]] int tc_remove(uint32_t id);

/* Start-up, before any session: records left in progress become failures,
 * and a result stored by an earlier version in the download state record
 * (flag 1) joins the queue. 0 or -1. */
int tc_recover(void);

#endif
