/*
 * Backs the two switch register calls with an in-memory array of 32-bit registers, and logs every
 * call, read or write, in a fixed-size record that the tests read back through fake_switch_count
 * and fake_switch_ops. fake_switch_reset clears both. fake_switch_clear_log empties only the
 * record, so a test can isolate the accesses of one command while register values carry over from
 * earlier ones.
 */
#include "fake_switch.h"

#include "hwqos_core.h"

#define FAKE_REGS 1024 /* registers 0x000 to 0xffc */

/* Register file and access record; callers serialise (see fake_switch.h). */
static unsigned int fake_regs[FAKE_REGS];
static SwitchOp fake_ops[FAKE_SWITCH_MAX_OPS];
static unsigned int fake_op_count;
static int fake_overflow;

static void record(char kind, unsigned int reg, unsigned int value)
{
    /* Once the record is full, later accesses are dropped and only flagged, so the record keeps
       the first FAKE_SWITCH_MAX_OPS accesses in order. */
    if (fake_op_count == FAKE_SWITCH_MAX_OPS) {
        fake_overflow = 1;
        return;
    }
    fake_ops[fake_op_count].kind = kind;
    fake_ops[fake_op_count].reg = reg;
    fake_ops[fake_op_count].value = value;
    fake_op_count++;
}

unsigned int athrs27_mdio_read(unsigned int reg)
{
    /* Only word-aligned addresses inside the array are backed; any other address, such as 0x1000
       or 0x1002, reads 0 but is still recorded. */
    unsigned int value = reg % 4 == 0 && reg / 4 < FAKE_REGS ? fake_regs[reg / 4] : 0;

    record('R', reg, value);
    return value;
}

void athrs27_mdio_write(unsigned int reg, unsigned int value)
{
    if (reg % 4 == 0 && reg / 4 < FAKE_REGS)
        fake_regs[reg / 4] = value;
    record('W', reg, value);
}

void fake_switch_reset(void)
{
    unsigned int i;

    for (i = 0; i < FAKE_REGS; i++)
        fake_regs[i] = 0;
    fake_regs[0x30 / 4] = 0x80;
    fake_switch_clear_log();
}

void fake_switch_clear_log(void)
{
    fake_op_count = 0;
    fake_overflow = 0;
}

unsigned int fake_switch_count(void)
{
    return fake_op_count;
}

const SwitchOp *fake_switch_ops(void)
{
    return fake_ops;
}

int fake_switch_overflowed(void)
{
    return fake_overflow;
}
