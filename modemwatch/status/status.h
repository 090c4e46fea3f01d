// Network, registration and signal status: the periodic status query and
// its answer parser, and the one-shot signal strength and network name
// readers used while the modem is brought up.
#ifndef QUILLON_MODEMWATCH_STATUS_H
#define QUILLON_MODEMWATCH_STATUS_H

#include <cstddef>
#include <cstdint>

// One status query run over the modem of usb_modem[mw_usb].
void query_3g_status();
// Parses one answer of the status query (every line), writing what it finds.
void parse_status_answer(const char *answer);
// Signal strength in percent, or -1.
int get_signal_strength(int i, uint32_t vendor, uint32_t product, const char *at_path,
                        long seconds, long microseconds);
// Fills name (and writes it) with the network name. 0 or -1.
int get_3g_network_name(int i, uint32_t vendor, uint32_t product, const char *at_path,
                        char *name, size_t size);

#endif
