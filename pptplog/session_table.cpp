/*
 * Keeps the PPTP session table as separate configuration-database keys, one per field and slot,
 * each found by adding the slot index to the field's base key. pptp_table_init clears all slots
 * when the count is 0. pptp_table_up and pptp_table_down each do one read-change-write of the
 * slots and of the count. Callers hold pptp_table_lock around each such change so that concurrent
 * pppd processes do not interleave. Results of the database writes are not checked, and no write
 * reports an error to the caller.
 */
#include "session_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfgdb.h"
#include "router_root.h"

namespace {

// Example: slot 5 of kKeySlotUser is 0x801a0105. The base keys are 0x100 apart, so the 64 slots of
// one field never reach the next field's keys.
unsigned int slot_key(unsigned int base, int slot)
{
    return base + static_cast<unsigned int>(slot);
}

int32_t read_count(int handle)
{
    // The count starts at 0 and read_count returns that same 0 when no count is stored, which is
    // what lets pptp_table_init treat a new database as empty.
    int32_t count = 0;
    (void)read_cfgdb(handle, kKeySessionCount, &count, sizeof count, CDB_R_ZERO);
    return count;
}

void write_u32(int handle, unsigned int key, uint32_t value)
{
    (void)write_cfgdb(handle, key, &value, sizeof value, 0);
}

void write_count(int handle, int32_t count)
{
    (void)write_cfgdb(handle, kKeySessionCount, &count, sizeof count, 0);
}

// Stores at most field - 1 characters plus the NUL. For example, "ppp0" with field 32 writes 5
// bytes, and "" with field 1 writes a single NUL.
void write_text(int handle, unsigned int key, const char *text, size_t field)
{
    (void)write_cfgdb(handle, key, text, static_cast<int>(strnlen(text, field - 1) + 1), 0);
}

// These are the same values pptp_table_up looks for: a slot counts as free only by its call ID
// being kFreeCallId.
void free_slot(int handle, int slot)
{
    write_text(handle, slot_key(kKeySlotUser, slot), "", 1);
    write_u32(handle, slot_key(kKeySlotOrigIp, slot), 0);
    write_u32(handle, slot_key(kKeySlotVirtIp, slot), 0);
    write_u32(handle, slot_key(kKeySlotPeerCid, slot), kFreeCallId);
    write_text(handle, slot_key(kKeySlotIfname, slot), "", 1);
}

} // namespace

uint32_t pptp_ip_from_text(const char *text)
{
    in_addr addr{};
    if (text == nullptr || inet_pton(AF_INET, text, &addr) != 1)
        return 0;
    return addr.s_addr;
}

int pptp_table_lock()
{
    char path[4096];
    if (router_path(path, sizeof path, "/var/run/pptplog.lock") != 0)
        return -1;
    // O_NOFOLLOW makes open fail if the lock path is a symbolic link.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    int rc;
    // A signal during the blocking wait interrupts flock, so the call is retried until it locks or
    // fails for another reason.
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    // The lock holds only while this descriptor stays open, so the caller must keep it until
    // pptp_table_unlock.
    return fd;
}

void pptp_table_unlock(int fd)
{
    if (fd >= 0)
        close(fd); // closing the only descriptor releases the lock
}

// Any nonzero count, including a negative one, leaves every slot as it is.
int pptp_table_init(int handle)
{
    if (read_count(handle) != 0)
        return 0;
    for (int slot = 0; slot < kPptpSlots; ++slot)
        free_slot(handle, slot);
    write_count(handle, 0);
    return 1;
}

int pptp_table_up(int handle, const PptpSession *s)
{
    int chosen = -1;
    // The scan takes the lowest-numbered free slot, so a slot freed by pptp_table_down is reused
    // before any higher one.
    for (int slot = 0; slot < kPptpSlots; ++slot) {
        uint32_t cid;
        // A missing call ID reads -1: the slot is free.
        (void)read_cfgdb(handle, slot_key(kKeySlotPeerCid, slot), &cid, sizeof cid, CDB_R_0xFF);
        if (cid == kFreeCallId) {
            chosen = slot;
            break;
        }
    }
    if (chosen >= 0) {
        write_text(handle, slot_key(kKeySlotUser, chosen), s->user, sizeof s->user);
        write_u32(handle, slot_key(kKeySlotOrigIp, chosen), s->original_ip);
        write_u32(handle, slot_key(kKeySlotVirtIp, chosen), s->virtual_ip);
        write_u32(handle, slot_key(kKeySlotPeerCid, chosen), s->peer_cid);
        write_text(handle, slot_key(kKeySlotIfname, chosen), s->ifname, sizeof s->ifname);
        write_u32(handle, kKeySessionRecorded, 1);
    }
    // The count is a 32-bit int in the database; wrap-around is left to it.
    write_count(handle, static_cast<int32_t>(static_cast<uint32_t>(read_count(handle)) + 1));
    return chosen;
}

int pptp_table_down(int handle, const char *ifname)
{
    // The count drops before the search, so it falls even when no slot matches. For example, 65
    // becomes 64 for a session that was never recorded.
    write_count(handle, static_cast<int32_t>(static_cast<uint32_t>(read_count(handle)) - 1));
    for (int slot = 0; slot < kPptpSlots; ++slot) {
        char name[kIfnameField];
        // After a failed read the name is empty, and an empty name matches only an empty ifname.
        if (read_cfgdb(handle, slot_key(kKeySlotIfname, slot), name, sizeof name, CDB_R_ZSTR | CDB_R_TRUNCZ) < 0)
            name[0] = '\0';
        // Only the first kIfnameCompare bytes are compared, so two names that share 16 leading
        // bytes match each other.
        if (std::strncmp(name, ifname, kIfnameCompare) == 0) {
            free_slot(handle, slot);
            return slot;
        }
    }
    return -1;
}
