// The modem initialisation and its SIM checks: the PIN status check, the
// vendor SIM query check and the diagnostic PIN entry.
#ifndef QUILLON_MODEMWATCH_SIM_H
#define QUILLON_MODEMWATCH_SIM_H

#include <cstddef>
#include <cstdint>

#include "lib_at_daemon.h"

// Brings the modem of USB port u bound to slot i into service. 0 or -1.
int open_3g_connection(int u, int i);

// A modem that never answers is asked this many times, 3 s apart, before a
// SIM check gives up with kSimAbsent (sim_parse.h).
constexpr int kSimSilentTries = 20;

constexpr size_t kPortPathSize = kLinkSize + 8; // "/dev/" + link

// The modem being initialised: USB port u, 3G slot i, card ids, profile and
// the two AT paths. data_path becomes the AT port's path when the data port
// does not answer a SIM check.
struct SimCard {
    int u;
    int i;
    uint32_t vendor;
    uint32_t product;
    int profile;
    char data_path[kPortPathSize];
    char at_path[kPortPathSize];
};

// The PIN status check (every profile but the one that uses
// sim_query_check): 1 usable, 0 PIN needed, -1 no SIM or error, -99 unknown.
int pin_status_check(SimCard *card);

// The SIM query check with query ("AT+CPIN?\r", "AT+CAD?\r" or
// "AT*SKT*PIN?\r"), same results; writes the slot's error code.
int sim_query_check(SimCard *card, const char *query);

// PIN entry through diagnostic frames for cards that take no AT PIN
// command. pin must be valid (pin_is_valid). 1 no PIN needed or taken,
// -1 refused, -99 the modem did not answer the dial test.
int diag_pin_entry(SimCard *card, const char *pin);

#endif
