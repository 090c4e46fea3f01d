/*
 * hwqos command core: parses the rule commands written to /proc/driver/sample
 * and programs the switch ACL and rate-limit registers through the switch
 * driver. Plain C with no kernel or C library header, so the same file is built
 * into the kernel module and into the user-space tests.
 */
#ifndef HWQOS_CORE_H
#define HWQOS_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

#define HWQOS_BUF_SIZE 1024
#define HWQOS_CMD_MAX (HWQOS_BUF_SIZE - 1) /* longest command a write may carry */
#define HWQOS_ENTRIES 128                  /* ACL entries of the switch */
#define HWQOS_LIMITERS 32                  /* ACL rate limiters of the switch */

/* Bookkeeping of one rule number n (0-127) and its partner n + 128. */
typedef struct RuleRecord {
    int in_use;
    int entry[4]; /* ACL entry + 1, 0 = empty: slots 1-2 for n, 3-4 for n + 128 */
    int rate[2];  /* rate limiter + 1, 0 = none: for n, for n + 128 */
} RuleRecord;

/*
 * Module state, all zero at load. Private to hwqos_core.c; hwqos_state() shows
 * it to the proc read handler and the tests. Guarded by the proc handlers'
 * mutex in the kernel (hwqos_lock in hwqos_proc.c); the user-space tests are
 * single-threaded.
 */
typedef struct HwqosState {
    char buf[HWQOS_BUF_SIZE];           /* the last command written */
    int rule_in_use[HWQOS_ENTRIES];     /* 1 for each ACL entry that is taken */
    RuleRecord rule[HWQOS_ENTRIES];     /* the entries and limiters of the last rule added */
    unsigned int rate_in_use[HWQOS_LIMITERS]; /* limiter register value, 0 = free */
    int rate_up_pre, rate_down_pre, wantype_pre;
    int wantype;
    int wan_idx;
    /*
     * Record + 1 that holds each entry and limiter, 0 = free. A rule number
     * added again keeps its earlier rules programmed; DELETE clears them all
     * through these.
     */
    int entry_owner[HWQOS_ENTRIES];
    int limiter_owner[HWQOS_LIMITERS];
} HwqosState;

const HwqosState *hwqos_state(void);

/* Register access exported by the Atheros S27 switch driver (32-bit registers). */
unsigned int athrs27_mdio_read(unsigned int reg);
void athrs27_mdio_write(unsigned int reg, unsigned int value);

/*
 * Takes count bytes (2 to HWQOS_CMD_MAX) as the new `buf` and carries out the
 * command. Returns 0 when the command was carried out or, being unknown, ignored;
 * -1 when it was rejected, in which case neither the tables nor the switch were
 * touched (a rejected length leaves `buf` as it was, too).
 */
int hwqos_command(const char *data, unsigned long count);

/* Back to the state at load (tests). */
void hwqos_reset(void);

#ifdef __cplusplus
}
#endif

#endif
