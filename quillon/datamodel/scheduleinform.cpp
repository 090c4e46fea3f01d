// ScheduleInform and its timer threads.
#include "scheduleinform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <sys/select.h>

#include "event_list.h"
#include "fixed_str.h"
#include "hex.h"
#include "global_res.h"
#include "logger.h"
#include "rpc_util.h"
#include "soapgen.h"

SchInform sch_inform;

namespace {

constexpr size_t kArgumentChars = 32; // characters of an argument that are read

// Timers waiting; atomic accesses only.
int pending_timers;

// The timer thread's copy is made before it announces itself started.
sem_t copied;
pthread_once_t copied_once = PTHREAD_ONCE_INIT;
void init_copied(void) { sem_init(&copied, 0, 0); }

// DelaySeconds: decimal digits only, of which the first 32 count, and a
// value that fits an int. False otherwise.
bool read_delay(const char *text, int *out)
{
    if (text == nullptr || text[0] == '\0') {
        LOG(LOG_FAIL, MOD_SESSION, "argument DelaySeconds is empty\n");
        return false;
    }
    char digits[kArgumentChars + 1];
    (void)copy_field(digits, sizeof digits, text);
    if (!all_digits(text)) {
        LOG(LOG_FAIL, MOD_SESSION, "ScheduleInform request argument is invalid!\n");
        return false;
    }
    errno = 0;
    const long long v = strtoll(digits, nullptr, 10);
    if (errno != 0 || v > INT_MAX) {
        LOG(LOG_FAIL, MOD_SESSION, "ScheduleInform request argument is invalid!\n");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// Step 1: both arguments into sch_inform. False on any fault (logged).
bool read_arguments(mxml_node_t *method)
{
    mxml_node_t *c = first_elem(method);
    if (c == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "empty method body\n");
        return false;
    }
    bool have_delay = false;
    bool have_key = false;
    SchInform args{};
    for (; c != nullptr && !(have_delay && have_key); c = next_elem(c)) {
        if (elem_named(c, "DelaySeconds")) {
            if (!read_delay(elem_text(c), &args.delay_seconds))
                return false;
            have_delay = true;
        } else if (elem_named(c, "CommandKey")) {
            const char *t = elem_text(c);
            (void)copy_field(args.command_key, sizeof args.command_key, t != nullptr ? t : "");
            have_key = true;
        }
    }
    if (!(have_delay && have_key)) {
        LOG(LOG_FAIL, MOD_SESSION, "Only have one argument or none in ACS request\n");
        return false;
    }
    sch_inform = args;
    return true;
}

// Sleeps whole seconds with no file descriptors; false when interrupted.
bool wait_seconds(int seconds)
{
    timeval tv{};
    tv.tv_sec = seconds;
    return select(0, nullptr, nullptr, nullptr, &tv) == 0;
}

} // namespace

int sch_inform_pending(void) { return __atomic_load_n(&pending_timers, __ATOMIC_SEQ_CST); }

void *func_delay_seconds(void *)
{
    const SchInform mine = sch_inform;
    sem_post(&copied);
    if (!wait_seconds(mine.delay_seconds)) {
        LOG(LOG_FAIL, MOD_SESSION, "time wait fail!\n");
    } else if (add_event("M ScheduleInform", mine.command_key) != 0) {
        LOG(LOG_FAIL, MOD_SESSION, "Add M ScheduleInform node in event list failed\n");
    } else {
        if (add_event("3 SCHEDULED", "") != 0)
            LOG(LOG_FAIL, MOD_SESSION, "Add 3 SCHEDULED node in event list failed\n");
        LOG(LOG_TRACE, MOD_SESSION, "POST INFORM\n");
        sem_post(&SEM_INFORM);
    }
    __atomic_sub_fetch(&pending_timers, 1, __ATOMIC_SEQ_CST);
    release_thread_stack();
    return nullptr;
}

int process_schedule_inform(mxml_node_t *method)
{
    if (!read_arguments(method)) {
        LOG(LOG_FAIL, MOD_SESSION, "parse schedule inform argument fail!\n");
        return fault_reply("ScheduleInform", 9003);
    }
    if (sch_inform_pending() >= SCH_MAX_PENDING) {
        LOG(LOG_FAIL, MOD_SESSION, "%d ScheduleInform timers pending, refused\n", SCH_MAX_PENDING);
        return fault_reply("ScheduleInform", 9004);
    }
    if (gen_soap_frame("ScheduleInformResponse") == nullptr)
        LOG(LOG_FAIL, MOD_SESSION, "Generate Schedule inform respose fail!\n");
    pthread_once(&copied_once, init_copied);
    __atomic_add_fetch(&pending_timers, 1, __ATOMIC_SEQ_CST);
    pthread_t thread;
    int err = 0;
    if (create_detached_thread(&thread, func_delay_seconds, nullptr, &err) != 0) {
        __atomic_sub_fetch(&pending_timers, 1, __ATOMIC_SEQ_CST);
        LOG(LOG_FAIL, MOD_SESSION, "pthread_create(p_send) failure, show cause: ? %s\n", thread_error_cause(err));
        return 0;
    }
    // The next ScheduleInform of this session may overwrite sch_inform only
    // once this timer has its copy.
    while (sem_wait(&copied) != 0 && errno == EINTR) {
    }
    return 0;
}
