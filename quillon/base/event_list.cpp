// The event list, the periodic inform settings and the agent's stop and
// reboot flags.
#include "event_list.h"

#include <cstdlib>
#include <cstring>

#include "fixed_str.h"
#include "global_res.h"
#include "logger.h"

// 1 once the agent was asked to stop; atomic accesses only (the SIGTERM
// handler writes it).
static int agent_stop;

// 1 once a task asked the device to reboot; atomic accesses only.
static int reboot_asked;

// Sentinel of the circular list; guarded by event_list_lock. An empty list
// from the start, so that removing an event (del_req does for a
// TransferComplete) is safe before init_event_list.
EventNode event_list_head = {"", "", 0, &event_list_head, &event_list_head};
pthread_mutex_t event_list_lock;

// Periodic settings; each guarded by the mutex of the same name.
static int g_period_enable;
static int g_period_iv;
static long g_period_time;
static int flag_periodtime_change;
static pthread_mutex_t g_period_enable_lock;
static pthread_mutex_t g_period_iv_lock;
static pthread_mutex_t g_period_time_lock;
static pthread_mutex_t flag_periodtime_change_lock;

namespace {

EventNode *find_event(const char *code)
{
    for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next)
        if (strcmp(n->code, code) == 0)
            return n;
    return nullptr;
}

void unlink_event(EventNode *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    free(n);
}

template <typename T> void locked_set(pthread_mutex_t &lock, T &value, T v)
{
    pthread_mutex_lock(&lock);
    value = v;
    pthread_mutex_unlock(&lock);
}

template <typename T> T locked_get(pthread_mutex_t &lock, const T &value)
{
    pthread_mutex_lock(&lock);
    const T v = value;
    pthread_mutex_unlock(&lock);
    return v;
}

} // namespace

int add_event(const char *code, const char *command_key)
{
    pthread_mutex_lock(&event_list_lock);
    EventNode *n = find_event(code);
    if (n != nullptr) {
        n->sent = 0;
        pthread_mutex_unlock(&event_list_lock);
        return 0;
    }
    n = static_cast<EventNode *>(calloc(1, sizeof(EventNode)));
    if (n == nullptr) {
        pthread_mutex_unlock(&event_list_lock);
        LOG(LOG_FAIL, MOD_EVENT, "malloc for event_list_node failed\n");
        return -1;
    }
    copy_field(n->code, sizeof n->code, code);
    copy_field(n->command_key, sizeof n->command_key, command_key);
    n->next = &event_list_head;
    n->prev = event_list_head.prev;
    event_list_head.prev->next = n;
    event_list_head.prev = n;
    pthread_mutex_unlock(&event_list_lock);
    return 0;
}

int del_event(const char *code)
{
    pthread_mutex_lock(&event_list_lock);
    EventNode *n = find_event(code);
    if (n != nullptr)
        unlink_event(n);
    pthread_mutex_unlock(&event_list_lock);
    return n != nullptr ? 0 : -1;
}

void remove_sent_events(bool (*keep)(const EventNode *event))
{
    pthread_mutex_lock(&event_list_lock);
    EventNode *n = event_list_head.next;
    while (n != &event_list_head) {
        EventNode *next = n->next;
        if (n->sent == 1 && (keep == nullptr || !keep(n)))
            unlink_event(n);
        n = next;
    }
    pthread_mutex_unlock(&event_list_lock);
}

int init_event_list(void)
{
    event_list_head.next = &event_list_head;
    event_list_head.prev = &event_list_head;
    struct {
        pthread_mutex_t *lock;
        const char *message;
    } const locks[] = {
        {&event_list_lock, "Mutex event_list_lock initialization failed.\n"},
        {&g_period_enable_lock, "Mutex g_period_enable_lock init failed\n"},
        {&g_period_time_lock, "Mutex g_period_time_lock init failed\n"},
        {&g_period_iv_lock, "Mutex g_period_iv_lock init failed\n"},
        {&flag_periodtime_change_lock, "Mutex flag_periodtime_change_lock init failed\n"},
    };
    for (const auto &l : locks) {
        if (pthread_mutex_init(l.lock, nullptr) != 0) {
            LOG(LOG_FAIL, MOD_EVENT, "%s", l.message);
            return -1;
        }
    }
    return 0;
}

void set_g_period_enable(int enable) { locked_set(g_period_enable_lock, g_period_enable, enable); }
int get_g_period_enable(void) { return locked_get(g_period_enable_lock, g_period_enable); }
void set_g_period_iv(int seconds) { locked_set(g_period_iv_lock, g_period_iv, seconds); }
int get_g_period_iv(void) { return locked_get(g_period_iv_lock, g_period_iv); }
void set_g_period_time(long seconds) { locked_set(g_period_time_lock, g_period_time, seconds); }
long get_g_period_time(void) { return locked_get(g_period_time_lock, g_period_time); }
void set_flag_periodtime_change(int flag) { locked_set(flag_periodtime_change_lock, flag_periodtime_change, flag); }
int get_flag_periodtime_change(void) { return locked_get(flag_periodtime_change_lock, flag_periodtime_change); }

void request_agent_stop(void)
{
    __atomic_store_n(&agent_stop, 1, __ATOMIC_SEQ_CST);
    sem_post(&SEM_INFORM);
}

int agent_stop_requested(void) { return __atomic_load_n(&agent_stop, __ATOMIC_SEQ_CST); }

void note_reboot_requested(void) { __atomic_store_n(&reboot_asked, 1, __ATOMIC_SEQ_CST); }

int reboot_requested(void) { return __atomic_load_n(&reboot_asked, __ATOMIC_SEQ_CST); }
