// The initial command set the daemon sends once the modem is up: echo on,
// the SMS storage (with the SMS side's capacity check) and, for some cards,
// new-message and registration reports.
#ifndef QUILLON_MODEMWATCH_INIT_COMMANDS_H
#define QUILLON_MODEMWATCH_INIT_COMMANDS_H

#include <cstdint>

// One run of the initial command set for slot i; returns how many items are
// still not done. A SIM that is not ready makes it serve requests only.
int mw_init_commands(int i, uint32_t vendor, uint32_t product, const char *at_device);
// Clears the done flags (they otherwise live as long as the process).
void mw_init_commands_reset();

#endif
