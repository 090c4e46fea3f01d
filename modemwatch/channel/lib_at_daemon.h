// The modem monitor's process-wide state: the modem table, the port and 3G
// slot this daemon serves, and the handles every unit shares (database, AT
// request socket, notification queues). Each unit keeps the rest of its
// state to itself; the calls between units are declared in their own
// headers.
//
// The daemon is single-threaded: every global here belongs to the main loop.
// Signal handlers only set the flags of mw_signals (modemwatch.h).
#ifndef QUILLON_MODEMWATCH_LIB_AT_DAEMON_H
#define QUILLON_MODEMWATCH_LIB_AT_DAEMON_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

constexpr int kUsbPorts = 16; // USB index u: 0..15
constexpr int k3gSlots = 8;   // 3G slot i: 0..7
constexpr size_t kLinkSize = 32;
constexpr size_t kAnswerSize = 8192; // the usual AT answer buffer

// One modem per USB port, filled at start and kept for the life of the
// process.
struct UsbModem {
    uint32_t vendor;
    uint32_t product;
    uint32_t modem_type;
    int query_now; // 1: run a status query at the next tick
    uint32_t daemon_pid;
    char modem_link[kLinkSize];  // data (dial-up) port tty name
    char modem2_link[kLinkSize]; // AT command port tty name
    char at_device[kLinkSize];   // "/dev/" + modem2_link
};

// A USB card by vendor and product id.
struct CardId {
    uint32_t vendor;
    uint32_t product;
};

inline bool card_in(uint32_t vendor, uint32_t product, const CardId *cards, size_t n)
{
    for (size_t k = 0; k < n; ++k)
        if (cards[k].vendor == vendor && cards[k].product == product)
            return true;
    return false;
}

inline bool card_in(uint32_t vendor, uint32_t product, std::initializer_list<CardId> cards)
{
    return card_in(vendor, product, cards.begin(), cards.size());
}

template <size_t N>
bool card_in(uint32_t vendor, uint32_t product, const CardId (&cards)[N])
{
    return card_in(vendor, product, cards, N);
}

// ---- process-wide state (lib_at_daemon.cpp) ----
extern UsbModem usb_modem[kUsbPorts];
extern int mw_cdb;            // the database handle, open for the whole run
extern int mw_usb;            // u
extern int mw_slot;           // i
extern int mw_at_sock;        // AT request socket, -1 when none
extern int mw_sms_qid;        // SMS notification queue, -1 when none
extern int mw_phone_qid;      // phone notification queue, -1 when none
extern int mw_phone_support;  // key 0x00800012

// The slot and port of this daemon are usable as key offsets.
inline bool slot_ok(int i) { return i >= 0 && i < k3gSlots; }
inline bool port_ok(int u) { return u >= 0 && u < kUsbPorts; }

#endif
