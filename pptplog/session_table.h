// The PPTP session table in the configuration database: 64 slots shared by
// every pppd process of the PPTP server.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kPptpSlots = 64;
constexpr unsigned int kKeySlotUser = 0x801a0100;     // peer's user name, text
constexpr unsigned int kKeySlotOrigIp = 0x801a0200;   // public address, network order
constexpr unsigned int kKeySlotVirtIp = 0x801a0300;   // tunnel address, network order
constexpr unsigned int kKeySlotPeerCid = 0x801a0400;  // peer call ID; -1 marks a free slot
constexpr unsigned int kKeySlotIfname = 0x801a0500;   // PPP interface name, text
constexpr unsigned int kKeySessionCount = 0x801a0002; // number of sessions
constexpr unsigned int kKeySessionRecorded = 0x80130003;
constexpr uint32_t kFreeCallId = 0xffffffffu;
constexpr size_t kUserField = 256;
constexpr size_t kIfnameField = 32;
constexpr size_t kIfnameCompare = 16; // slots are matched on this many bytes

struct PptpSession {
    char user[kUserField];
    uint32_t original_ip; // network order, 0 when the text is not an address
    uint32_t virtual_ip;
    uint32_t peer_cid;
    char ifname[kIfnameField];
};

// Dotted IPv4 text to an address in network order; 0 for anything else.
[[nodiscard]] uint32_t pptp_ip_from_text(const char *text);

// The table lock: an exclusive flock on /var/run/pptplog.lock. Every pppd
// process takes it around one whole read-change-write of the table, so two
// sessions never choose the same slot and no change of the count is lost.
// Returns the lock's descriptor, or -1 when the lock file cannot be used.
[[nodiscard]] int pptp_table_lock();
void pptp_table_unlock(int fd);

// With a session count of 0 (or none), marks all slots free and writes 0 to
// the count. Returns 1 when it reset the table, else 0.
int pptp_table_init(int handle);

// Records a session in the first free slot and adds 1 to the count. Returns
// the slot, or -1 when none was free (the session is counted anyway).
int pptp_table_up(int handle, const PptpSession *s);

// Subtracts 1 from the count and frees the slot of the interface. Returns
// the slot, or -1 when no slot holds the interface.
int pptp_table_down(int handle, const char *ifname);
