/* The buffer pool of the HTTP transport: 8 buffers of 500000 bytes moving
 * between three FIFO queues. Each buffer and queue carries its operations
 * as a table of functions. The empty queue holds its buffers as a count
 * only: a buffer is allocated when taken from it and freed when it comes
 * back, so an idle agent holds none.
 */
#ifndef QUILLON_TRANSPORT_QBUF_H
#define QUILLON_TRANSPORT_QBUF_H

#include <pthread.h>
#include <stddef.h>

#define QBUF_DATA_SIZE 500000
#define QBUF_POOL_SIZE 8

/* The largest HTTP message one reply may take. A message up to one pool
 * buffer lives in the pool; a longer one, up to this limit, in a buffer
 * allocated for that message only and freed once it is sent. Read at
 * start-up from CDBID_MAX_REPLY_SIZE (bytes; below QBUF_DATA_SIZE means no
 * message outgrows a pool buffer). Written before the session threads
 * start, read-only afterwards. */
#define CDBID_MAX_REPLY_SIZE 0x300220u
#define MAX_REPLY_SIZE_DEFAULT (2u * 1024u * 1024u)
extern size_t max_reply_size;

struct QbufLink {
    QbufLink *next;
    QbufLink *prev;
};

/* One buffer: a NUL-terminated text. The links come first, so a link
 * pointer is the buffer's address. */
struct Qbuf {
    QbufLink link;
    char *(*get_data)(Qbuf *self);
    /* Copies text into data; -1 (data "") when it does not fit. */
    int (*set_text)(Qbuf *self, const char *text);
    /* Copies data into out (size bytes, cut to fit); -1 when cut. */
    int (*copy_out)(Qbuf *self, char *out, size_t size);
    /* A message to send that outgrew data (at most max_reply_size bytes),
     * malloc'ed and owned by the buffer; freed when the buffer goes back to
     * the empty queue. Null for every message that fits data. */
    char *ext;
    /* Pages of data become resident only once a message writes them: a
     * message is NUL-terminated and nothing clears the whole array. */
    char data[QBUF_DATA_SIZE];
};

/* The text a buffer carries: ext when set, else data. */
static inline char *qbuf_text(Qbuf *b) { return b->ext != nullptr ? b->ext : b->data; }

/* A FIFO of buffers; mutex guards count, unmade and links. */
struct QbufQueue {
    int count; /* the linked buffers and the unmade ones */
    /* Buffers of the empty queue not allocated yet: taken after the linked
     * ones, allocated then. Always 0 in the other queues. */
    int unmade;
    QbufLink head;
    pthread_mutex_t mutex;
    /* Appends n empty buffers (to the empty queue as unmade ones, to
     * another queue allocated); -1 on the first allocation failure. */
    int (*create)(QbufQueue *q, int n);
    /* Frees every buffer of the queue and the mutex. */
    void (*destroy)(QbufQueue *q);
    /* Re-creates the mutex, so that a lock left held by a thread that was
     * stopped cannot block the next session; 0 or -1. */
    int (*reset_lock)(QbufQueue *q);
    /* Removes and returns the first buffer, nullptr when empty or when an
     * unmade buffer cannot be allocated. */
    Qbuf *(*take)(QbufQueue *q);
    void (*append)(QbufQueue *q, Qbuf *b);
    int (*count_of)(QbufQueue *q);
    /* Moves the first buffer of q to the end of other; -1 when q is empty. */
    int (*move)(QbufQueue *q, QbufQueue *other);
};

/* The three queues; each guarded by its own mutex. */
extern QbufQueue empty_qbuf_list;
extern QbufQueue send_qbuf_list;
extern QbufQueue recv_qbuf_list;

/* Makes q an empty queue with its mutex and operations. 0 or -1. */
[[nodiscard]] int init_list_member(QbufQueue *q);

int buf_queue_create(QbufQueue *q, int n);
void buf_queue_destroy(QbufQueue *q);

/* Removes and returns the first buffer of q, in one hold of its lock, only
 * when q holds at least min_count buffers and, with only_empty set, the
 * first buffer's text is empty; nullptr otherwise. */
Qbuf *qbuf_take_first_if(QbufQueue *q, int min_count, bool only_empty);

#endif
