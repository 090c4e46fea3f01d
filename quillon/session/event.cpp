// The periodic inform timer, the boot events and the event loop on the main
// thread.
#include "event.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <sys/select.h>

#include "TRF_param.h"
#include "agent_conf.h"
#include "board.h"
#include "cfgdb.h"
#include "comm.h"
#include "cpe_req_list.h"
#include "download.h"
#include "fixed_str.h"
#include "global_res.h"
#include "handler.h"
#include "logger.h"

// 1 while "M Reboot" of a pending reboot waits for its InformResponse;
// atomic accesses only.
int reboot_reported;

pthread_mutex_t event_session_lock = PTHREAD_MUTEX_INITIALIZER;

// Written by init_iv during start-up, read by init_event on the same thread.
char reboot_cmd_key[33];
int flag_reboot;

// Written once by init_timer.
pthread_t p_timer;

namespace {

// "%Y-%m-%dT%T" at the start of text, as UTC seconds; -1 when it does not
// match.
long period_time_to_sec(const char *text)
{
    struct tm tm_val {};
    if (strptime(text, "%Y-%m-%dT%T", &tm_val) == nullptr)
        return -1;
    return static_cast<long>(timegm(&tm_val));
}

// Sleeps whole seconds; -1 when the wait fails or is interrupted.
int set_timer(long seconds)
{
    struct timeval tv {};
    tv.tv_sec = seconds;
    return select(0, nullptr, nullptr, nullptr, &tv) < 0 ? -1 : 0;
}

void timer_sleep(long seconds)
{
    if (set_timer(seconds) != 0)
        LOG(LOG_FAIL, MOD_EVENT, "Invoke set_timer() failed.\n");
}

// The periodic inform timer. An interval below 1 second adds nothing: the
// thread checks the settings again every second until they change.
void *func_timer(void *)
{
    for (;;) {
        set_flag_periodtime_change(0);
        long next = init_first_time(dev_get_cur_time(), get_g_period_time(), get_g_period_iv());
        for (;;) {
            const long now = dev_get_cur_time();
            if (now < next)
                timer_sleep(next - now);
            bool changed = false;
            while (!changed) {
                const int iv = get_g_period_iv();
                if (iv < 1) {
                    timer_sleep(1);
                } else {
                    if (get_g_period_enable() == 1) {
                        if (add_event("2 PERIODIC", "") == 0)
                            sem_post(&SEM_INFORM);
                    } else {
                        LOG(LOG_TRACE, MOD_EVENT, "Time out, but priodic is disable.\n");
                    }
                    timer_sleep(iv);
                }
                changed = get_flag_periodtime_change() == 1;
            }
            next = init_first_time(dev_get_cur_time(), get_g_period_time(), get_g_period_iv());
            set_flag_periodtime_change(0);
        }
    }
}

// Sleeps seconds, in steps of one second so that a stop request ends the
// wait early.
void stop_aware_sleep(long seconds)
{
    for (long left = seconds; left > 0 && agent_stop_requested() == 0; --left)
        timer_sleep(1);
}

// Decides whether an Inform is due. The scan holds event_list_lock; the
// retry wait does not, so that connection requests, the periodic timer and
// the change channel can add events meanwhile (they go out with the retry).
bool check_event(void)
{
    pthread_mutex_lock(&event_list_lock);
    bool send = false;
    bool retry = false;
    for (EventNode *n = event_list_head.next; n != &event_list_head; n = n->next) {
        if (strcmp(n->code, "M RETRY CONNECT") == 0)
            retry = true;
        else if (n->sent == 0)
            send = true;
    }
    pthread_mutex_unlock(&event_list_lock);
    if (retry) {
        const int wait = retry_interval;
        LOG(LOG_NOTICE, MOD_EVENT, "retry the inform in %d seconds\n", wait);
        if (wait > 0)
            stop_aware_sleep(wait);
        send = true;
    }
    return send;
}

// Waits for sem; false when a stop was requested first. Between its waits
// (after a first 100 ms, then every second) it unmaps the stacks of the
// threads that have ended (the last session's); when the agent is idle, it
// also closes the configuration database's files until their next use and
// gives the memory that frees back to the system.
bool wait_sem(sem_t *sem, bool idle = false)
{
    long step_ns = 100'000'000;
    while (agent_stop_requested() == 0) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += step_ns;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        if (sem_timedwait(sem, &deadline) == 0)
            return true;
        reap_ended_threads();
        if (idle && trim_cfgdb() > 0)
            (void)malloc_trim(0);
        step_ns = 1'000'000'000;
    }
    return false;
}

// One pass of the event loop.
int event_session(void)
{
    if (checkcdrouter == 1 && system("iptables -t mangle -P PREROUTING ACCEPT") != 0)
        LOG(LOG_TRACE, MOD_EVENT, "iptables -t mangle -P PREROUTING ACCEPT failed\n");
    pthread_mutex_lock(&event_session_lock);
    if (!wait_sem(&SEM_CONNECTED)) {
        pthread_mutex_unlock(&event_session_lock);
        return 0;
    }
    sem_post(&SEM_CONNECTED);
    // The session before has ended, its tasks included: a reboot they asked
    // for means no new session.
    if (reboot_requested() != 0) {
        pthread_mutex_unlock(&event_session_lock);
        return 0;
    }
    release_thread_stack(); // what start-up or the last session touched
    if (!wait_sem(&SEM_INFORM, true) || agent_stop_requested() != 0) {
        pthread_mutex_unlock(&event_session_lock);
        return 0;
    }
    if (!check_event() || agent_stop_requested() != 0) {
        LOG(LOG_TRACE, MOD_EVENT, "check event_list and determine not to send inform\n");
        pthread_mutex_unlock(&event_session_lock);
        return 0;
    }
    LOG(LOG_NOTICE, MOD_EVENT, "start a session with the ACS\n");
    if (start_comm() != 0) {
        LOG(LOG_FAIL, MOD_EVENT, "Initialize comm failed.\n");
        LOG(LOG_FAIL, MOD_EVENT, "Start session failed.\n");
        pthread_mutex_unlock(&event_session_lock);
        return -1;
    }
    if (init_handler() != 0) {
        LOG(LOG_FAIL, MOD_EVENT, "Initialize handler failed.\n");
        LOG(LOG_FAIL, MOD_EVENT, "Start session failed.\n");
        // Without a handler no one would end this connection: close it and
        // try again later.
        stop_comm();
        (void)post_retry();
        pthread_mutex_unlock(&event_session_lock);
        return -1;
    }
    pthread_mutex_unlock(&event_session_lock);
    return 0;
}

// Resumes a stored download while holding the connection slot: no session
// runs meanwhile, so the image and the transfer's state have one user.
void resume_stored_download(void)
{
    if (!wait_sem(&SEM_CONNECTED))
        return;
    if (reboot_requested() == 0)
        (void)init_download_phase2();
    sem_post(&SEM_CONNECTED);
}

} // namespace

namespace {

// "7 TRANSFER COMPLETE" stays while its TransferComplete waits for the ACS's
// answer, and goes out again with it; del_req removes it.
bool transfer_complete_pending(const EventNode *event)
{
    return strcmp(event->code, "7 TRANSFER COMPLETE") == 0 && search_req_node("TransferComplete") != nullptr;
}

} // namespace

void modify_event_list(void) { remove_sent_events(transfer_complete_pending); }

long init_first_time(long n, long f, long iv)
{
    if (iv < 1) // no interval: nothing to step by
        return f > n ? f : n;
    if (f < n)
        return f + ((n - f + iv - 1) / iv) * iv;
    if (f - n <= iv)
        return f - n == iv ? n : f;
    // f - n > iv: step back by whole intervals until at most iv after n.
    const long k = (f - n - 1) / iv;
    return f - k * iv;
}

int init_iv(void)
{
    AgentConf conf{};
    if (get_agent_conf(&conf) != 0) {
        LOG(LOG_FAIL, MOD_EVENT, "Invoke get_agent_conf failed.\n");
        return -1;
    }
    set_g_period_iv(conf.period_interval);
    set_g_period_enable(conf.period_enable);
    if (strcmp(conf.period_time, "0000-00-00T00:00:00") == 0)
        copy_field(conf.period_time, sizeof conf.period_time, "2001-01-01T00:00:00");
    const long phase = period_time_to_sec(conf.period_time);
    if (phase == -1) {
        LOG(LOG_FAIL, MOD_EVENT, "strptime error\n");
        return -1;
    }
    set_g_period_time(phase);
    copy_field(reboot_cmd_key, sizeof reboot_cmd_key, conf.reboot_cmd_key);
    set_max_try_time(conf.max_try_time);
    flag_reboot = conf.reboot_flag;
    return 0;
}

int init_timer(void)
{
    return start_thread_logged(&p_timer, func_timer, nullptr, "p_timer", MOD_EVENT);
}

int check_first_install(void)
{
    static int installed = -2; // not asked yet; the main thread's alone
    if (installed == -2)
        installed = dev_func(first_install_func);
    return installed;
}

int init_event(void)
{
    if (read_fr_conf(fr_conf_path) == 1) {
        if (add_event("0 BOOTSTRAP", "") != 0 || write_fr_conf(fr_conf_path, 0) != 0)
            return -1;
    }
    const int installed = check_first_install();
    if (installed == 1) {
        LOG(LOG_TRACE, MOD_EVENT, "Device is not first install.\n");
    } else if (installed == 0) {
        if (add_event("0 BOOTSTRAP", "") != 0) {
            LOG(LOG_FAIL, MOD_EVENT, "Add BOOTSTRAP node in event list failed\n");
            return -1;
        }
    } else {
        return -1;
    }
    if (flag_reboot == 1) {
        if (add_event("M Reboot", reboot_cmd_key) != 0) {
            LOG(LOG_FAIL, MOD_EVENT, "Add Reboot node in event list failed\n");
            return -1;
        }
        // The pending flag is cleared once an InformResponse accepted the
        // event (clear_reboot_flag): a restart before that reports the
        // reboot again.
        __atomic_store_n(&reboot_reported, 1, __ATOMIC_SEQ_CST);
    }
    if (add_event("1 BOOT", "") != 0) {
        LOG(LOG_FAIL, MOD_EVENT, "Add BOOT node in event_list failed\n");
        return -1;
    }
    sem_post(&SEM_INFORM);
    // A stored download runs once the second session has been started and
    // has ended.
    int passes = 0;
    while (agent_stop_requested() == 0) {
        // The device is going down: nothing new is started.
        if (reboot_requested() != 0) {
            stop_aware_sleep(1);
            continue;
        }
        if (event_session() != 0)
            LOG(LOG_FAIL, MOD_EVENT, "call event_session() failed.\n");
        if (++passes == 2)
            resume_stored_download();
    }
    return 0;
}

int clear_reboot_flag(void)
{
    if (__atomic_exchange_n(&reboot_reported, 0, __ATOMIC_SEQ_CST) == 0)
        return 0;
    AgentConf conf{};
    if (get_agent_conf(&conf) != 0) {
        LOG(LOG_FAIL, MOD_EVENT, "Invoke get_agent_conf failed.\n");
        return -1;
    }
    conf.reboot_flag = 0;
    const int rc = set_agent_conf(&conf);
    explicit_bzero(&conf, sizeof conf);
    return rc;
}
