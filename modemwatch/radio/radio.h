// Radio settings: the per-card command tables and the check of an operator
// name before it goes into a network selection command.
#ifndef QUILLON_MODEMWATCH_RADIO_H
#define QUILLON_MODEMWATCH_RADIO_H

#include <cstdint>

// The band selection command of a card for a setting value, or nullptr when
// that card or value has none (sent to the AT port).
const char *band_command(uint32_t vendor, uint32_t product, int value);

// The single preferred-mode command of a card for a value, or nullptr; sets
// data_port when it goes to the data port instead of the AT port. The two
// card families that use sequences are not in this table.
const char *prefer_mode_command(uint32_t vendor, uint32_t product, int value, bool *data_port);

// An operator name may go into "AT+COPS=1,0,\"%s\",%d": no quote and no
// control character (carriage return included).
bool operator_name_ok(const char *name);

// The settings of slot i applied while the modem is brought up (data_path:
// the data port, at_path: the AT port).
void set_band_selection(int i, uint32_t vendor, uint32_t product, const char *data_path,
                        const char *at_path);
void set_prefer_mode(int i, uint32_t vendor, uint32_t product, const char *data_path,
                     const char *at_path);
// The manual network selection of slot i on USB port u.
void set_network_select(int u, int i, const char *data_path);

#endif
