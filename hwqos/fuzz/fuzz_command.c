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

/* Everything a command may change but the command text. */
static void snapshot(HwqosState *t)
{
    memcpy(t, hwqos_state(), sizeof *t);
    memset(t->buf, 0, sizeof t->buf);
}

static int known_register(unsigned int reg)
{
    return reg == 0x30 || (reg >= 0x400 && reg <= 0x414) || reg == 0x44c ||
           (reg >= 0x664 && reg <= 0x6a0) || (reg >= 0x810 && reg <= 0x848) ||
           (reg >= 0x890 && reg <= 0x990) || reg == 0x9f0 || reg == 0x9f4 ||
           (reg >= 0xa00 && reg < 0xa00 + 8 * HWQOS_LIMITERS);
}

/* A rate written into a port or limiter register leaves the fixed flag bits as they are. */
static int flags_kept(unsigned int reg, unsigned int value)
{
    if (reg >= 0x890 && reg <= 0x990 && (reg - 0x890) % 0x20 == 0)
        return (value & ~0x7fffu) == 0x18438000u || (value & ~0x7fffu) == 0x7fff0000u;
    if (reg >= 0xa00 && reg < 0xa00 + 8 * HWQOS_LIMITERS && reg % 8 == 0)
        return (value & ~0x7fffu) == 0x00038000u;
    return 1;
}

static void check_consistent(void)
{
    const HwqosState *q = hwqos_state();
    int in_slot[HWQOS_ENTRIES];
    int owned[HWQOS_ENTRIES];
    int i, s;

    memset(in_slot, 0, sizeof in_slot);
    memset(owned, 0, sizeof owned);
    for (i = 0; i < HWQOS_ENTRIES; i++) {
        int owner = q->entry_owner[i];
        if (q->rule_in_use[i] != (owner != 0) || owner < 0 || owner > HWQOS_ENTRIES ||
            (owner != 0 && !q->rule[owner - 1].in_use))
            abort(); /* an entry taken that no rule holds, or held by a deleted rule */
        if (owner != 0)
            owned[owner - 1]++;
    }
    for (i = 0; i < HWQOS_LIMITERS; i++) {
        int owner = q->limiter_owner[i];
        if ((q->rate_in_use[i] != 0) != (owner != 0) || owner < 0 || owner > HWQOS_ENTRIES ||
            (owner != 0 && !q->rule[owner - 1].in_use) ||
            (q->rate_in_use[i] != 0 && (q->rate_in_use[i] & ~0x7fffu) != 0x00038000u))
            abort();
    }
    for (i = 0; i < HWQOS_ENTRIES; i++) {
        if (q->rule[i].in_use != (owned[i] != 0))
            abort(); /* a rule in use holds at least one entry, a free one none */
        for (s = 0; s < 4; s++) {
            int e = q->rule[i].entry[s];
            if (e < 0 || e > HWQOS_ENTRIES || (e != 0 && q->entry_owner[e - 1] != i + 1))
                abort();
            if (e != 0 && in_slot[e - 1]++ != 0)
                abort(); /* one entry in two slots */
        }
        for (s = 0; s < 2; s++) {
            int r = q->rule[i].rate[s];
            if (r < 0 || r > HWQOS_LIMITERS || (r != 0 && q->limiter_owner[r - 1] != i + 1))
                abort();
        }
    }
    for (i = 0; i < (int)fake_switch_count(); i++) {
        const SwitchOp *op = &fake_switch_ops()[i];
        if (!known_register(op->reg))
            abort();
        if (op->kind == 'W' && (!flags_kept(op->reg, op->value) ||
                                (op->reg == 0x400 && ((op->value & 0xff) >= HWQOS_ENTRIES ||
                                                      (op->value & 0x7fffff00) > 0x200))))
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
        HwqosState before, after;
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
