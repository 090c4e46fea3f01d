// The buffer pool and its queues.
#include "qbuf.h"

#include <cstdlib>
#include <cstring>

#include "fixed_str.h"
#include "logger.h"

// Each guarded by its own mutex member.
QbufQueue empty_qbuf_list;
QbufQueue send_qbuf_list;
QbufQueue recv_qbuf_list;

size_t max_reply_size = MAX_REPLY_SIZE_DEFAULT;

namespace {

char *qbuf_get_data(Qbuf *self) { return self->data; }

int qbuf_set_text(Qbuf *self, const char *text)
{
    if (strlen(text) >= sizeof self->data) {
        self->data[0] = '\0';
        return -1;
    }
    copy_field(self->data, sizeof self->data, text);
    return 0;
}

int qbuf_copy_out(Qbuf *self, char *out, size_t size)
{
    return copy_field(out, size, self->data);
}

Qbuf *new_buffer(void)
{
    auto *b = static_cast<Qbuf *>(calloc(1, sizeof(Qbuf)));
    if (b == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "malloc qbuf failed\n");
        return nullptr;
    }
    b->get_data = qbuf_get_data;
    b->set_text = qbuf_set_text;
    b->copy_out = qbuf_copy_out;
    return b;
}

// The first linked buffer, else a new one in place of an unmade one.
Qbuf *unlink_first(QbufQueue *q)
{
    QbufLink *l = q->head.next;
    if (l == &q->head) {
        if (q->unmade <= 0)
            return nullptr;
        Qbuf *b = new_buffer();
        if (b != nullptr) {
            --q->unmade;
            --q->count;
        }
        return b;
    }
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
    --q->count;
    return reinterpret_cast<Qbuf *>(l);
}

void link_last(QbufQueue *q, Qbuf *b)
{
    b->link.next = &q->head;
    b->link.prev = q->head.prev;
    q->head.prev->next = &b->link;
    q->head.prev = &b->link;
    ++q->count;
}

// Called while no other thread uses the queue. A free mutex is released and
// destroyed in the ordinary way; one left held is not unlocked by a thread
// that does not own it (undefined for a default mutex) but simply
// initialised anew.
int queue_reset_lock(QbufQueue *q)
{
    if (pthread_mutex_trylock(&q->mutex) == 0) {
        pthread_mutex_unlock(&q->mutex);
        pthread_mutex_destroy(&q->mutex);
    }
    return pthread_mutex_init(&q->mutex, nullptr) == 0 ? 0 : -1;
}

Qbuf *queue_take(QbufQueue *q)
{
    pthread_mutex_lock(&q->mutex);
    Qbuf *b = unlink_first(q);
    pthread_mutex_unlock(&q->mutex);
    return b;
}

void queue_append(QbufQueue *q, Qbuf *b)
{
    // An empty buffer holds nothing: it goes back as an unmade one.
    if (q == &empty_qbuf_list) {
        free(b->ext);
        free(b);
        pthread_mutex_lock(&q->mutex);
        ++q->unmade;
        ++q->count;
        pthread_mutex_unlock(&q->mutex);
        return;
    }
    pthread_mutex_lock(&q->mutex);
    link_last(q, b);
    pthread_mutex_unlock(&q->mutex);
}

int queue_count(QbufQueue *q)
{
    pthread_mutex_lock(&q->mutex);
    const int n = q->count;
    pthread_mutex_unlock(&q->mutex);
    return n;
}

// One queue lock at a time: take from q, then append to other.
int queue_move(QbufQueue *q, QbufQueue *other)
{
    Qbuf *b = queue_take(q);
    if (b == nullptr)
        return -1;
    queue_append(other, b);
    return 0;
}

} // namespace

int buf_queue_create(QbufQueue *q, int n)
{
    if (q == &empty_qbuf_list) {
        pthread_mutex_lock(&q->mutex);
        q->unmade += n;
        q->count += n;
        pthread_mutex_unlock(&q->mutex);
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        Qbuf *b = new_buffer();
        if (b == nullptr)
            return -1;
        queue_append(q, b);
    }
    return 0;
}

void buf_queue_destroy(QbufQueue *q)
{
    pthread_mutex_lock(&q->mutex);
    q->count -= q->unmade;
    q->unmade = 0;
    for (Qbuf *b = unlink_first(q); b != nullptr; b = unlink_first(q)) {
        free(b->ext);
        free(b);
    }
    pthread_mutex_unlock(&q->mutex);
    pthread_mutex_destroy(&q->mutex);
}

Qbuf *qbuf_take_first_if(QbufQueue *q, int min_count, bool only_empty)
{
    pthread_mutex_lock(&q->mutex);
    Qbuf *b = nullptr;
    if (q->count >= min_count && q->count > 0) {
        // An unmade buffer is empty.
        auto *first = reinterpret_cast<Qbuf *>(q->head.next);
        if (!only_empty || q->head.next == &q->head || first->data[0] == '\0')
            b = unlink_first(q);
    }
    pthread_mutex_unlock(&q->mutex);
    return b;
}

int init_list_member(QbufQueue *q)
{
    q->count = 0;
    q->unmade = 0;
    q->head.next = &q->head;
    q->head.prev = &q->head;
    if (pthread_mutex_init(&q->mutex, nullptr) != 0)
        return -1;
    q->create = buf_queue_create;
    q->destroy = buf_queue_destroy;
    q->reset_lock = queue_reset_lock;
    q->take = queue_take;
    q->append = queue_append;
    q->count_of = queue_count;
    q->move = queue_move;
    return 0;
}
