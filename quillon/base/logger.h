/* The agent's logger: one timestamped line per statement to standard error,
 * cpe.log or both, rotated to cpe.log.bak above log_size KiB.
 *
 * Statements go through LOG(level, module, format, ...), which compares the
 * level and module with def_level and log_module before anything is
 * formatted, so filtered statements cost two integer compares.
 */
#ifndef QUILLON_BASE_LOGGER_H
#define QUILLON_BASE_LOGGER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Levels. */
#define LOG_FAIL 1
#define LOG_NOTICE 3
#define LOG_TRACE 4

/* Module numbers. */
#define MOD_AUTH 1
#define MOD_CLI 3
#define MOD_COMM 4
#define MOD_TREE 6
#define MOD_EVENT 7
#define MOD_SESSION 8
#define MOD_STARTUP 9
#define MOD_GLOBAL 11
#define MOD_DLCONF 12
#define MOD_STUN 13

/* Settings; plain integers read by every thread and changed by set_logger on
 * the local change channel's thread. Guard: none; after start-up every access
 * is a relaxed atomic load or store (LOG_SETTING, set_logger). */
extern int def_level;    /* highest level written; 0 writes nothing */
extern int log_out_mode; /* 0 stderr, 1 file, 2 both, other: nothing */
extern int log_size;     /* size limit of cpe.log in KiB */
extern int log_module;   /* 0 all modules, else only this one */

/* cpe.log and cpe.log.bak in the log directory; built by init_conf_path()
 * during start-up, read-only afterwards. */
#define LOG_PATH_SIZE 100
extern char log_file_path[LOG_PATH_SIZE];
extern char log_file_bak[LOG_PATH_SIZE];

int init_logger(void);
/* Closes the log file (orderly stop); later statements are not written. */
void close_logger(void);
int logger(int level, const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
int set_logger(int level, int mode, int size, int module);

#ifdef __cplusplus
}
#endif

/* A relaxed atomic read of one of the settings above. */
#define LOG_SETTING(name) __atomic_load_n(&(name), __ATOMIC_RELAXED)

#define LOG(level, module, ...)                                                                    \
    do {                                                                                           \
        if (LOG_SETTING(def_level) >= (level) &&                                                   \
            (LOG_SETTING(log_module) == 0 || LOG_SETTING(log_module) == (module)))                 \
            (void)logger((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__);                  \
    } while (0)

#endif
