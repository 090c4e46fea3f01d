/*
 * Stand-in for the Atheros S27 switch driver: athrs27_mdio_read and
 * athrs27_mdio_write over a register file that records every access in order.
 * Plain C without library calls: the user-space tests link it, and the fake
 * switch module of the virtual-machine test (vm/fakeswitch) is built from it.
 * Callers serialise their calls.
 */
#ifndef HWQOS_FAKE_SWITCH_H
#define HWQOS_FAKE_SWITCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* One register access: kind 'R' or 'W'. */
typedef struct SwitchOp {
    char kind;
    unsigned int reg;
    unsigned int value;
} SwitchOp;

#define FAKE_SWITCH_MAX_OPS 65536

/* Registers back to their power-on values (0x30 holds 0x80) and an empty record. */
void fake_switch_reset(void);
/* Empties the record; the registers keep their values. */
void fake_switch_clear_log(void);
unsigned int fake_switch_count(void);
const SwitchOp *fake_switch_ops(void);
/* Non-zero when more accesses came than the record holds. */
int fake_switch_overflowed(void);

#ifdef __cplusplus
}
#endif

#endif
