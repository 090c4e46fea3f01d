// The modem monitor daemon's frame: options, start-up, pid file, signals,
// notification queues, the main loop and the shutdown.
//
// One thread. The signal handlers only set the flags below; the main loop
// (and, for SIGTERM, every sleep of the time base) acts on them.
#ifndef QUILLON_MODEMWATCH_MODEMWATCH_H
#define QUILLON_MODEMWATCH_MODEMWATCH_H

#include <csignal>

struct MwSignals {
    volatile sig_atomic_t refresh;   // SIGUSR1: status refresh asked
    volatile sig_atomic_t sms_work;  // SIGUSR2: SMS send or delete asked
    volatile sig_atomic_t terminate; // SIGTERM
};
extern MwSignals mw_signals;

// The program: `modemwatch -i u` runs the daemon for USB index u; without
// arguments it asks every live daemon for a status refresh. Returns the exit
// status (the daemon itself ends through exit()).
int modemwatch_main(int argc, char **argv);

// The frame's wake-up call of the time base (mw_set_wake_hook, set when the
// handlers are installed): a pending SIGTERM is acted on there.
void mw_on_wake();

#endif
