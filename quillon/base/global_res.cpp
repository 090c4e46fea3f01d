// Process-wide resources of the agent and the helpers around them.
#include "global_res.h"

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <cstdint>
#include <ctime>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "board.h"
#include "logger.h"

// Written once by init_cpe before any other thread starts.
void *handle;

// Semaphores are thread-safe objects themselves; they are created by
// init_cpe and re-created (SEM_SEND, SEM_RECV, SEM_HANDLER_ABORT) by
// reset_sys_sem while no session thread runs (SEM_CONNECTED is held).
sem_t SEM_INFORM;
sem_t SEM_CONNECTED;
sem_t SEM_SEND;
sem_t SEM_RECV;
sem_t SEM_HANDLER_ABORT;

// The mutex itself; created by init_cpe.
pthread_mutex_t tree_lock;

// Used by one session at a time (see global_res.h).
int inform_retry;

// Written once during start-up.
int checkcdrouter;
int tr181;

// Guarded by try_time_lock. init_iv sets max_try_time before init_try_time
// runs, so the lock is usable from the start; init_try_time creates it anew
// while no other thread touches it.
static int max_try_time;
static pthread_mutex_t try_time_lock = PTHREAD_MUTEX_INITIALIZER;

void *board_symbol(const char *name, int module)
{
    dlerror();
    void *fn = handle != nullptr ? dlsym(handle, name) : nullptr;
    if (fn == nullptr) {
        const char *err = dlerror();
        LOG(LOG_FAIL, module, "%s\n", err != nullptr ? err : "the device library is not open");
    }
    return fn;
}

int dev_func(const char *name)
{
    auto fn = reinterpret_cast<board_void_fn>(board_symbol(name, MOD_EVENT));
    return fn != nullptr ? fn() : -1;
}

long dev_get_cur_time(void)
{
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        LOG(LOG_FAIL, MOD_TREE, "time() failed\n");
        return -1;
    }
    return static_cast<long>(now);
}

int reset_sys_sem(void)
{
    sem_t *const sems[] = {&SEM_SEND, &SEM_RECV, &SEM_HANDLER_ABORT};
    for (sem_t *s : sems) {
        sem_destroy(s);
        if (sem_init(s, 0, 0) != 0) {
            LOG(LOG_FAIL, MOD_GLOBAL, "sem_init failed\n");
            return -1;
        }
    }
    return 0;
}

void set_max_try_time(int n)
{
    pthread_mutex_lock(&try_time_lock);
    max_try_time = n;
    pthread_mutex_unlock(&try_time_lock);
}

int get_max_try_time(void)
{
    pthread_mutex_lock(&try_time_lock);
    const int n = max_try_time;
    pthread_mutex_unlock(&try_time_lock);
    return n;
}

int init_try_time(void)
{
    inform_retry = 0;
    if (pthread_mutex_init(&try_time_lock, nullptr) != 0) {
        LOG(LOG_FAIL, MOD_GLOBAL, "Mutex try_time initialization failed.\n");
        return -1;
    }
    return 0;
}

int post_signal(pthread_t thread, int sig)
{
    if (thread == 0)
        return -1;
    if (pthread_kill(thread, sig) == 0) {
        LOG(LOG_TRACE, MOD_GLOBAL, "send signal to thread success\n");
        return 0;
    }
    LOG(LOG_FAIL, MOD_GLOBAL, "send signal to thread failed\n");
    return -1;
}

namespace {

// The threads started by create_detached_thread on a stack mapped for them,
// until reap_ended_threads finds them ended. Guarded by own_stacks_lock,
// but for tid, which the thread sets when it starts.
struct OwnStack {
    void *base = nullptr; // the mapping, its lowest page the guard; nullptr: a free slot
    size_t size = 0;
    void *(*start)(void *) = nullptr;
    void *arg = nullptr;
    pid_t tid = 0;
};
constexpr int kOwnStacks = 16;
OwnStack own_stacks[kOwnStacks];
pthread_mutex_t own_stacks_lock = PTHREAD_MUTEX_INITIALIZER;

void *run_on_own_stack(void *slot)
{
    auto *s = static_cast<OwnStack *>(slot);
    void *(*const start)(void *) = s->start;
    void *const arg = s->arg;
    // The last the thread reads of its slot, before the reaper may see it.
    __atomic_store_n(&s->tid, gettid(), __ATOMIC_RELEASE);
    return start(arg);
}

// Whether the thread of a slot has ended: it has started (its id is known)
// and the system no longer knows that id. Until then the thread may still
// be on its stack, in the C library's end of a thread; an id taken again
// by a new thread only keeps the stack longer.
bool has_ended(const OwnStack &s)
{
    const pid_t tid = __atomic_load_n(&s.tid, __ATOMIC_ACQUIRE);
    return tid > 0 && syscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH;
}

// A free slot of own_stacks after unmapping the stacks of the ended
// threads, or nullptr. Lock held.
OwnStack *free_own_stack(void)
{
    OwnStack *free_slot = nullptr;
    const int saved_errno = errno;
    for (OwnStack &s : own_stacks) {
        if (s.base != nullptr && has_ended(s)) {
            (void)munmap(s.base, s.size);
            s = OwnStack{};
        }
        if (s.base == nullptr && free_slot == nullptr)
            free_slot = &s;
    }
    errno = saved_errno;
    return free_slot;
}

// Maps a stack of the size attr has (the default one) into slot, with a
// guard page below it, and puts it into attr. False (attr and slot
// unchanged) when that fails.
bool map_own_stack(pthread_attr_t *attr, OwnStack *slot)
{
    size_t size = 0;
    const long page = sysconf(_SC_PAGESIZE);
    if (pthread_attr_getstacksize(attr, &size) != 0 || size == 0 || page <= 0)
        return false;
    size = (size + static_cast<size_t>(page) - 1) & ~(static_cast<size_t>(page) - 1);
    const size_t total = size + static_cast<size_t>(page);
    void *base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
        return false;
    char *stack = static_cast<char *>(base) + page;
    if (mprotect(base, static_cast<size_t>(page), PROT_NONE) != 0 || pthread_attr_setstack(attr, stack, size) != 0) {
        (void)munmap(base, total);
        return false;
    }
    slot->base = base;
    slot->size = total;
    return true;
}

} // namespace

void reap_ended_threads(void)
{
    pthread_mutex_lock(&own_stacks_lock);
    (void)free_own_stack();
    pthread_mutex_unlock(&own_stacks_lock);
}

int create_detached_thread(pthread_t *thread, void *(*start)(void *), void *arg, int *err)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        *err = rc;
        return THREAD_ATTR_FAILED;
    }
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        *err = rc;
        return THREAD_DETACH_FAILED;
    }
    // Without a free slot or a mapping the thread runs on a stack of the C
    // library's.
    pthread_mutex_lock(&own_stacks_lock);
    OwnStack *slot = free_own_stack();
    if (slot != nullptr && map_own_stack(&attr, slot)) {
        slot->start = start;
        slot->arg = arg;
        rc = pthread_create(thread, &attr, run_on_own_stack, slot);
        if (rc != 0) {
            (void)munmap(slot->base, slot->size);
            *slot = OwnStack{};
        }
    } else {
        rc = pthread_create(thread, &attr, start, arg);
    }
    pthread_mutex_unlock(&own_stacks_lock);
    pthread_attr_destroy(&attr);
    *err = rc;
    return rc == 0 ? 0 : THREAD_CREATE_FAILED;
}

const char *thread_error_cause(int err)
{
    switch (err) {
    case EAGAIN:
        return "too much thread numbers.";
    case EINVAL:
        return "thread id illegality.";
    default:
        return "unknown.";
    }
}

int start_thread_logged(pthread_t *thread, void *(*start)(void *), void *arg, const char *name, int module)
{
    int err = 0;
    switch (create_detached_thread(thread, start, arg, &err)) {
    case 0:
        return 0;
    case THREAD_ATTR_FAILED:
        LOG(LOG_FAIL, module, "Thread attribute creation failed\n");
        break;
    case THREAD_DETACH_FAILED:
        LOG(LOG_FAIL, module, "Set detached attribute failed\n");
        break;
    default:
        LOG(LOG_FAIL, module, "Create thread %s failed\n", name);
        break;
    }
    return -1;
}

int start_thread_classified(pthread_t *thread, void *(*start)(void *), void *arg, const char *name, int module)
{
    int err = 0;
    if (create_detached_thread(thread, start, arg, &err) == 0)
        return 0;
    LOG(LOG_FAIL, module, "pthread_create(%s) failed, show cause: ? %s\n", name, thread_error_cause(err));
    return -1;
}

void release_thread_stack(void)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *base = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    const long page = sysconf(_SC_PAGESIZE);
    if (rc != 0 || page <= 0)
        return;
    // The frame itself, never a sanitizer's copy of it on the heap; its page
    // and the one below stay.
    const auto low = reinterpret_cast<uintptr_t>(base);
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (frame < low || frame >= low + size)
        return;
    const uintptr_t keep = (frame & ~static_cast<uintptr_t>(page - 1)) - static_cast<uintptr_t>(page);
    if (keep > low)
        (void)madvise(base, keep - low, MADV_DONTNEED);
}

void idle_forever(void)
{
    for (;;)
        pause();
}
