// Helpers shared by the status, radio and identification units: reading
// and writing the daemon's database keys and naming cards by their ids.
#ifndef QUILLON_MODEMWATCH_STATUS_H
#define QUILLON_MODEMWATCH_STATUS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// The slot and port of this daemon are usable as key offsets.
bool slot_ok(int i);
bool port_ok(int u);

#endif
