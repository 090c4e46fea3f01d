// Helpers shared by the status, radio and identification units: reading
// and writing the daemon's database keys and naming cards by their ids.
#ifndef QUILLON_MODEMWATCH_STATUS_H
#define QUILLON_MODEMWATCH_STATUS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// A USB card by vendor and product id.
struct CardId {
    uint32_t vendor;
    uint32_t product;
};

inline bool card_in(uint32_t vendor, uint32_t product, std::initializer_list<CardId> cards)
{
    for (const CardId &c : cards)
        if (c.vendor == vendor && c.product == product)
            return true;
    return false;
}

// The slot and port of this daemon are usable as key offsets.
bool slot_ok(int i);
bool port_ok(int u);

#endif
