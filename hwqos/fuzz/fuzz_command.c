/*
 * Command parser and bookkeeping: the input is a series of commands, one per
 * line. After each one the tables must be consistent, a rejected command must
 * have changed nothing, and every register written must be one of the switch's.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fake_switch.h"
#include "hwqos_core.h"

typedef struct Tables {
    int rule_in_use[HWQOS_ENTRIES];
    RuleRecord rule[HWQOS_ENTRIES];
    unsigned int rate_in_use[HWQOS_LIMITERS];
    int pre[4];
} Tables;

static void snapshot(Tables *t)
{
    memcpy(t->rule_in_use, rule_in_use, sizeof rule_in_use);
    memcpy(t->rule, rule, sizeof rule);
    memcpy(t->rate_in_use, rate_in_use, sizeof rate_in_use);
    t->pre[0] = rate_up_pre;
    t->pre[1] = rate_down_pre;
    t->pre[2] = wantype_pre;
    t->pre[3] = wan_idx;
}

static int known_register(unsigned int reg)
{
    return reg == 0x30 || (reg >= 0x400 && reg <= 0x414) || reg == 0x44c ||
           (reg >= 0x664 && reg <= 0x6a0) || (reg >= 0x810 && reg <= 0x848) ||
           (reg >= 0x890 && reg <= 0x990) || reg == 0x9f0 || reg == 0x9f4 ||
           (reg >= 0xa00 && reg < 0xa00 + 8 * HWQOS_LIMITERS);
}

static void check_consistent(void)
{
    int owner[HWQOS_ENTRIES];
    int limiter_owner[HWQOS_LIMITERS];
    int i, s, taken = 0, referenced = 0;

    memset(owner, 0, sizeof owner);
    memset(limiter_owner, 0, sizeof limiter_owner);
    for (i = 0; i < HWQOS_ENTRIES; i++) {
        taken += rule_in_use[i];
        for (s = 0; s < 4; s++) {
            int e = rule[i].entry[s];
            if (e < 0 || e > HWQOS_ENTRIES || (e != 0 && (!rule[i].in_use || !rule_in_use[e - 1])))
                abort();
            if (e != 0 && owner[e - 1]++ != 0)
                abort(); /* one entry in two slots */
            referenced += e != 0;
        }
        for (s = 0; s < 2; s++) {
            int r = rule[i].rate[s];
            if (r < 0 || r > HWQOS_LIMITERS || (r != 0 && rate_in_use[r - 1] == 0))
                abort();
            if (r != 0 && limiter_owner[r - 1]++ != 0)
                abort();
        }
    }
    if (taken != referenced)
        abort(); /* an entry taken that no rule holds */
    for (i = 0; i < HWQOS_LIMITERS; i++)
        if (rate_in_use[i] != 0 && limiter_owner[i] == 0)
            abort();
    for (i = 0; i < (int)fake_switch_count(); i++) {
        const SwitchOp *op = &fake_switch_ops()[i];
        if (!known_register(op->reg))
            abort();
        if (op->kind == 'W' && op->reg == 0x400 && ((op->value & 0xff) >= HWQOS_ENTRIES ||
                                                     (op->value & 0x7fffff00) > 0x200))
            abort();
    }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t start = 0;

    hwqos_reset();
    fake_switch_reset();
    while (start < size) {
        size_t end = start;
        Tables before, after;
        int rc;

        while (end < size && data[end] != '\n')
            end++;
        if (end < size)
            end++; /* the newline belongs to the command */
        snapshot(&before);
        fake_switch_clear_log();
        rc = hwqos_command((const char *)data + start, end - start);
        snapshot(&after);
        if (rc < 0 && (fake_switch_count() != 0 || memcmp(&before, &after, sizeof before) != 0))
            abort(); /* rejected, yet something changed */
        check_consistent();
        start = end;
    }
    return 0;
}
