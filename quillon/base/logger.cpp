// The agent's logger: filtered at the call site (LOG), serialised here.
#include "logger.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>

// Plain integers read by every thread; set by the options at start-up and by
// set_logger from the local change channel. Guard: none; after start-up they
// are only read and written with relaxed atomic operations (LOG_SETTING).
int def_level = 4;
int log_out_mode = 0;
int log_size = 30;
int log_module = 0;

// Written by init_conf_path during start-up, read-only afterwards.
char log_file_path[LOG_PATH_SIZE];
char log_file_bak[LOG_PATH_SIZE];

// The open log file; guarded by mut (opened by init_logger, replaced by the
// rotation).
static FILE *log_fp;
static pthread_mutex_t mut = PTHREAD_MUTEX_INITIALIZER;
static bool mut_created; // written by init_logger during start-up only

int init_logger(void)
{
    pthread_mutex_lock(&mut);
    if (log_fp != nullptr)
        fclose(log_fp);
    log_fp = fopen(log_file_path, "ae");
    const int open_errno = errno;
    pthread_mutex_unlock(&mut);
    if (log_fp == nullptr) {
        fprintf(stderr, "logger.c[155](init_logger):Create log file, %s\n", strerror(open_errno));
        return -1;
    }
    if (!mut_created) {
        if (pthread_mutex_init(&mut, nullptr) != 0) {
            LOG(LOG_FAIL, MOD_STARTUP, "Init Mutex tree_lock failed.\n");
            return -1;
        }
        mut_created = true;
    }
    return 0;
}

void close_logger(void)
{
    pthread_mutex_lock(&mut);
    if (log_fp != nullptr)
        fclose(log_fp);
    log_fp = nullptr;
    pthread_mutex_unlock(&mut);
}

namespace {

// The local time as asctime writes it, without the trailing newline.
void make_timestamp(char (&out)[32])
{
    const time_t now = time(nullptr);
    struct tm tm_now {};
    char buf[32] = "";
    if (localtime_r(&now, &tm_now) == nullptr || asctime_r(&tm_now, buf) == nullptr)
        buf[0] = '\0';
    const size_t n = strcspn(buf, "\n");
    memcpy(out, buf, n);
    out[n] = '\0';
}

// Moves cpe.log to cpe.log.bak when it exceeds log_size KiB and starts a new
// one. Called with mut held; 0 or -1 (the statement is then lost).
int rotate_if_needed(const char *stamp)
{
    struct stat st {};
    if (stat(log_file_path, &st) != 0) {
        printf("%s,logger.c[71](logger):read log file failure\n", stamp);
        return 0;
    }
    if (static_cast<long long>(st.st_size) <= static_cast<long long>(LOG_SETTING(log_size)) * 1024)
        return 0;
    fclose(log_fp);
    log_fp = nullptr;
    const bool renamed = rename(log_file_path, log_file_bak) == 0;
    if (!renamed)
        printf("%s,logger.c[81](logger):%s\n", stamp, strerror(errno));
    // Without the rename the old file is reopened, so the closed stream is
    // never written again and the next statement retries the rotation.
    log_fp = fopen(log_file_path, "ae");
    if (log_fp == nullptr) {
        fprintf(stderr, "%s, logger.c[89](logger): %s\n", stamp, strerror(errno));
        return -1;
    }
    return renamed ? 0 : -1;
}

void write_line(FILE *out, const char *stamp, const char *file, int line, const char *function,
                const char *format, va_list args)
{
    fprintf(out, "%s,%s[%d](%s): ", stamp, file, line, function);
    vfprintf(out, format, args);
    fflush(out);
}

} // namespace

int logger(int level, const char *file, int line, const char *function, const char *format, ...)
{
    (void)level; // filtered by the caller
    char stamp[32];
    pthread_mutex_lock(&mut);
    make_timestamp(stamp);
    if (log_fp == nullptr) {
        printf("%s,logger.c[72](logger):log file has not been open, must initial logger before use LOG(...)\n",
               stamp);
        pthread_mutex_unlock(&mut);
        return -1;
    }
    if (rotate_if_needed(stamp) != 0) {
        pthread_mutex_unlock(&mut);
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int mode = LOG_SETTING(log_out_mode);
    if (mode == 0 || mode == 2) {
        va_list copy;
        va_copy(copy, args);
        write_line(stderr, stamp, file, line, function, format, copy);
        va_end(copy);
    }
    if (mode == 1 || mode == 2)
        write_line(log_fp, stamp, file, line, function, format, args);
    va_end(args);
    pthread_mutex_unlock(&mut);
    return 0;
}

int set_logger(int level, int mode, int size, int module)
{
    LOG(LOG_TRACE, MOD_DLCONF, "received parameter value\nlevel=%d mode=%d log_size= %d module=%d\n", level, mode,
        size, module);
    __atomic_store_n(&def_level, level, __ATOMIC_RELAXED);
    __atomic_store_n(&log_out_mode, mode, __ATOMIC_RELAXED);
    if (size != 0)
        __atomic_store_n(&log_size, size, __ATOMIC_RELAXED);
    __atomic_store_n(&log_module, module, __ATOMIC_RELAXED);
    LOG(LOG_TRACE, MOD_DLCONF, "after modified parameter value\nlevel=%d mode=%d log_size= %d module=%d\n",
        LOG_SETTING(def_level), LOG_SETTING(log_out_mode), LOG_SETTING(log_size), LOG_SETTING(log_module));
    return 0;
}
