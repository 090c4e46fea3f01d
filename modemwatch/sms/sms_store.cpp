// The SMS store: capacity check, the SMS turn (listings, the table file, the
// read-state words, remote management, counts), and the services asked for
// by request files and SIGUSR2: send, delete, AT request, read mark.
#include "sms_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <strings.h>

#include "at_channel.h"
#include "fixed_str.h"
#include "imsi.h"
#include "lib_at_daemon.h"
#include "mw_sys.h"
#include "mw_time.h"
#include "router_root.h"
#include "sms_remote.h"

namespace {

constexpr unsigned kKeySendStatus = kKeySmsSendStatus; // + i: 1 sent, 2 failed
constexpr size_t kImsiSize = 32;
constexpr int kReadStateWords = 4;
constexpr int kReadStateBits = 30;
constexpr int kRecipientsMax = 32;
constexpr size_t kRecipientSize = 24; // each number kept to 23 characters
constexpr int kDeleteDone = 21;
constexpr int kDeleteFailed = 22;
constexpr size_t kCdmaPieceBytes = 160;

// Request files shared by every daemon.
constexpr const char *kReqSend = "/tmp/sms_send";
constexpr const char *kReqDelete = "/tmp/sms_delete";
constexpr const char *kReqDeleteIndex = "/tmp/delete_index";
constexpr const char *kReqAtRecord = "/tmp/atcmd_request";
constexpr const char *kReqAtMarkers[] = {"/tmp/pcontrol_wait", "/tmp/ussd_wait",
                                         "/tmp/show_3ginfo_wait"};
constexpr const char *kReqUpdateStatus = "/tmp/update_status";
constexpr const char *kReqReadIndex = "/tmp/rdsts";

// AT request record layout.
constexpr size_t kAtDeviceOff = 0;
constexpr size_t kAtDeviceSize = 32;
constexpr size_t kAtCommandOff = 32;
constexpr size_t kAtCommandSize = 128;
constexpr size_t kAtAnswerOff = 160;
constexpr size_t kAtAnswerSize = 8192;
constexpr size_t kAtSecondsOff = 8352;
constexpr size_t kAtMicrosOff = 8356;
constexpr size_t kAtResultOff = 8360;
constexpr long kAtSecondsMax = 60;

// What the store keeps besides the slot's table (sms_slot.h).
struct SmsStore {
    // The send retry counter: one per daemon, shared by both card kinds,
    // kept between sends until a send completes.
    int retries = 0;
    // Scratch buffers of the single thread (too large for its stack).
    char list[kSmsListSize];
    char answer[kAnswerSize];
    uint16_t units[kSmsOutTextSize];
    SmsRecord file_table[kSmsRecords];
};
SmsStore g_store;

bool has(const char *answer, size_t n, const char *text)
{
    return memmem(answer, n, text, std::strlen(text)) != nullptr;
}

const UsbModem &own_modem() { return usb_modem[mw_usb >= 0 && mw_usb < kUsbPorts ? mw_usb : 0]; }

// ---- files ----

// Reads exactly size bytes from fd at offset 0. true when all came.
bool read_all(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens a request file that another program left in /tmp: never through a
// symbolic link, only a regular file owned by root (or by the daemon's own
// user) whose size lies in [min_size, max_size]. -1 when refused.
int open_request(const char *abs_path, int flags, size_t min_size, size_t max_size)
{
    char path[4096];
    if (router_path(path, sizeof path, abs_path) != 0)
        return -1;
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        static_cast<size_t>(st.st_size) < min_size || static_cast<size_t>(st.st_size) > max_size) {
        close(fd);
        sms_log(LOG_ERR, "request file %s refused", abs_path);
        return -1;
    }
    return fd;
}

// A request file holding one decimal number (0 to 65535, blanks and a line
// end around it allowed). false when missing or refused.
bool read_request_number(const char *abs_path, int *value)
{
    int fd = open_request(abs_path, O_RDONLY, 1, 16);
    if (fd < 0)
        return false;
    char text[16];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    return n > 0 && sms_parse_request_number(text, static_cast<size_t>(n), value);
}

// A marker file that is there and acceptable as a request.
bool marker_present(const char *abs_path)
{
    int fd = open_request(abs_path, O_RDONLY, 0, 4096);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void remove_file(const char *abs_path)
{
    char path[4096];
    if (router_path(path, sizeof path, abs_path) == 0)
        unlink(path);
}

void write_result(int i, int result)
{
    char rel[64];
    char text[16];
    std::snprintf(rel, sizeof rel, "/var/sms_%d/err_msg_from_modemwatch", i);
    std::snprintf(text, sizeof text, "%d\n", result);
    if (mw_write_file(rel, text) != 0)
        sms_log(LOG_ERR, "can not write %s", rel);
}

// ---- the table file ----

void info_name(int i, char *rel, size_t size) { std::snprintf(rel, size, "/var/sms_%d/sms_info", i); }

// Loads sms_info when it is there and whole. false otherwise.
bool load_table(int i)
{
    char rel[64];
    info_name(i, rel, sizeof rel);
    char path[4096];
    if (router_path(path, sizeof path, rel) != 0)
        return false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st = {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size == static_cast<off_t>(sizeof sms_table) &&
              read_all(fd, g_store.file_table, sizeof g_store.file_table);
    close(fd);
    if (!ok) {
        sms_log(LOG_ERR, "%s is not a table of %d messages, read again", rel, kSmsRecords);
        return false;
    }
    for (SmsRecord &r : g_store.file_table) {
        r.sender[kSmsSenderSize - 1] = '\0';
        r.time_stamp[kSmsTimeSize - 1] = '\0';
        r.text[kSmsTextSize - 1] = '\0';
    }
    std::memcpy(sms_table, g_store.file_table, sizeof sms_table);
    return true;
}

void save_table(int i)
{
    char rel[64];
    info_name(i, rel, sizeof rel);
    if (mw_write_data(rel, sms_table, sizeof sms_table) != 0)
        sms_log(LOG_ERR, "can not write %s", rel);
}

// ---- listings ----

// The entry just parsed into table[pos] against the records already there:
// the same message listed again is dropped; a new message at the index of
// an older one (deleted on the modem since) replaces it (its handled mark is
// its own: a mark belongs to one message, not to an index). Returns true
// when the entry is new.
bool settle_entry(SmsRecord *table, int pos)
{
    SmsRecord &fresh = table[pos];
    for (int q = 0; q < kSmsRecords; ++q) {
        SmsRecord &old = table[q];
        if (q == pos || old.status == -1 || old.index != fresh.index)
            continue;
        const bool same = old.sender_kind == fresh.sender_kind &&
                          std::strcmp(old.sender, fresh.sender) == 0 &&
                          std::strcmp(old.time_stamp, fresh.time_stamp) == 0 &&
                          std::strcmp(old.text, fresh.text) == 0;
        if (!same)
            old = fresh;
        std::memset(&fresh, 0, sizeof fresh);
        fresh.status = -1;
        return !same;
    }
    return true;
}

int parse_entries(const char *answer, size_t n, SmsRecord *table, int i)
{
    // The final "OK" (at the start of a line); entries end two characters
    // before it.
    const char *ok = nullptr;
    for (const char *p = answer; (p = static_cast<const char *>(
                                      memmem(p, n - static_cast<size_t>(p - answer), "OK", 2))) !=
                                 nullptr;
         p += 2)
        if (p == answer || p[-1] == '\n')
            ok = p;
    if (ok == nullptr)
        return -1;
    const char *end = ok - (ok - answer >= 2 ? 2 : ok - answer);
    int taken = 0;
    const char *p = answer;
    auto next_entry = [&](const char *from) -> const char * {
        const char *best = nullptr;
        for (const char *mark : {"+CMGL:", "+CMGR:"}) {
            const char *q = static_cast<const char *>(
                memmem(from, static_cast<size_t>(end - from), mark, 6));
            if (q != nullptr && (best == nullptr || q < best))
                best = q;
        }
        return best;
    };
    for (p = next_entry(p); p != nullptr;) {
        const char *stop = next_entry(p + 6);
        const char *entry_end = stop != nullptr ? stop : end;
        const size_t len = static_cast<size_t>(entry_end - p);
        int pos = parse_cmgl_entry(p, len, table);
        if (pos >= 0) {
            if (settle_entry(table, pos))
                ++taken;
        } else if (i >= 0) {
            sms_log(LOG_ERR, "listing entry of %zu bytes skipped (%d)", len, pos);
        }
        p = stop;
    }
    return taken;
}

// The read-state words of slot i after a listing.
void read_state_sync(int i, SmsRecord *table)
{
    char rcd[64];
    std::snprintf(rcd, sizeof rcd, "/var/sms_%d/rcd1st", i);
    const unsigned slot = static_cast<unsigned>(i);
    if (sms_file_exists(rcd)) {
        unsigned words[kReadStateWords] = {};
        for (int r = 0; r < kSmsRecords; ++r)
            if (table[r].status == 0 && table[r].index < kReadStateWords * kReadStateBits)
                words[table[r].index / kReadStateBits] |= 1U << (table[r].index % kReadStateBits);
        for (int k = 0; k < kReadStateWords; ++k)
            sms_set_int(kKeySmsReadState + 16U * static_cast<unsigned>(k) + slot,
                        static_cast<int>(words[k]));
        return;
    }
    // First sync since the directory was made: the words belong to the SIM
    // whose IMSI is stored beside them.
    const UsbModem &m = own_modem();
    char imsi[kImsiSize] = {};
    if (read_imsi(i, m.vendor, m.product, m.at_device, imsi, sizeof imsi) != 0 || imsi[0] == '\0') {
        sms_log(LOG_ERR, "no IMSI, read state not synchronised");
        return;
    }
    char stored[kImsiSize];
    key_read_str(kKeySmsImsi + slot, stored, sizeof stored);
    if (strcasecmp(stored, imsi) != 0) {
        sms_set_str(kKeySmsImsi + slot, imsi, kImsiSize);
        // The handled marks stay: each names its SIM.
        for (int k = 0; k < kReadStateWords; ++k)
            sms_set_int(kKeySmsReadState + 16U * static_cast<unsigned>(k) + slot, 0);
    } else {
        unsigned words[kReadStateWords];
        for (int k = 0; k < kReadStateWords; ++k)
            words[k] = static_cast<unsigned>(
                key_read_or_create(kKeySmsReadState + 16U * static_cast<unsigned>(k) + slot));
        for (int r = 0; r < kSmsRecords; ++r) {
            SmsRecord &rec = table[r];
            if (rec.status == -1)
                continue;
            const bool unread = rec.index < kReadStateWords * kReadStateBits &&
                                (words[rec.index / kReadStateBits] >> (rec.index % kReadStateBits) & 1U);
            rec.status = unread ? 0 : 1;
        }
    }
    if (mw_write_file(rcd, "") != 0)
        sms_log(LOG_ERR, "can not write %s", rcd);
}

void list_3gpp(int i, const char *device, bool first)
{
    const char *command = first ? "AT+CMGL=1\r" : "AT+CMGL=0\r";
    int n = mw_tty_list(device, command, g_store.list, sizeof g_store.list, 1, 0);
    if (n < 0) {
        sms_log(LOG_ERR, "%s() SMS error CMGL=%d", __func__, first ? 1 : 0);
        return;
    }
    if (parse_entries(g_store.list, static_cast<size_t>(n), sms_table, i) < 0) {
        sms_log(LOG_ERR, "%s() not return OK , SMS error", __func__);
        return;
    }
    read_state_sync(i, sms_table);
}

void list_cdma(int i, const char *device, bool first)
{
    const char *command = first ? "AT^HCMGL=1\r" : "AT^HCMGL=0\r";
    int n = mw_tty_list(device, command, g_store.list, sizeof g_store.list, 1, 0);
    if (n < 0 || !has(g_store.list, static_cast<size_t>(n), "OK")) {
        sms_log(LOG_ERR, "%s() SMS error HCMGL=%d", __func__, first ? 1 : 0);
        return;
    }
    // The indexes first: each read below reuses the answer buffer.
    int indexes[kSmsRecords];
    const int count =
        sms_parse_hcmgl_indexes(g_store.list, static_cast<size_t>(n), indexes, kSmsRecords);
    for (int k = 0; k < count; ++k) {
        char command_r[32];
        std::snprintf(command_r, sizeof command_r, "AT^HCMGR=%d\r", indexes[k]);
        int m = mw_tty_list(device, command_r, g_store.answer, sizeof g_store.answer, 1, 0);
        const char *at = m > 0 ? static_cast<const char *>(
                                     memmem(g_store.answer, static_cast<size_t>(m), "^HCMGR:", 7))
                               : nullptr;
        int pos = at == nullptr ? -1
                                : parse_hcmgr(at, static_cast<size_t>(g_store.answer + m - at),
                                              indexes[k], first ? 1 : 0, sms_table);
        if (pos < 0) {
            sms_log(LOG_ERR, "message %d not read (%d)", indexes[k], pos);
            continue;
        }
        (void)settle_entry(sms_table, pos);
    }
    read_state_sync(i, sms_table);
}

void list_messages(int i, bool cdma, bool first)
{
    const char *device = own_modem().at_device;
    if (cdma)
        list_cdma(i, device, first);
    else
        list_3gpp(i, device, first);
}

// ---- sending ----

struct Recipients {
    char number[kRecipientsMax][kRecipientSize];
    int count;
};

// Splits "a;b;c;" into at most 32 numbers, blanks removed (and, for
// CDMA2000 cards, a leading "+").
void split_recipients(const char *list, bool cdma, Recipients *out)
{
    out->count = 0;
    const char *p = list;
    while (*p != '\0' && out->count < kRecipientsMax) {
        const char *semi = std::strchr(p, ';');
        const size_t len = semi != nullptr ? static_cast<size_t>(semi - p) : std::strlen(p);
        // Blanks removed; a number longer than a recipient field is left
        // empty (refused below) rather than cut into another number.
        char *number = out->number[out->count];
        size_t k = 0;
        bool too_long = false;
        for (size_t q = 0; q < len; ++q) {
            if (p[q] == ' ' || p[q] == '\t')
                continue;
            if (k + 1 >= kRecipientSize)
                too_long = true;
            else
                number[k++] = p[q];
        }
        number[too_long ? 0 : k] = '\0';
        if (cdma && number[0] == '+')
            std::memmove(number, number + 1, std::strlen(number));
        if (len > 0)
            ++out->count;
        if (semi == nullptr)
            break;
        p = semi + 1;
    }
}

// One message to one number; 0 or the failing step's code.
using Attempt = int (*)(const char *device, const char *number, const void *ctx);

struct Piece3gpp {
    const uint16_t *units;
    size_t n;
    SmsCoding coding;
};

int attempt_3gpp(const char *device, const char *number, const void *ctx)
{
    const Piece3gpp &piece = *static_cast<const Piece3gpp *>(ctx);
    char pdu[kSubmitHexSize + 8];
    int hex_len = build_submit_pdu(number, piece.units, piece.n, piece.coding, pdu, sizeof pdu);
    if (hex_len < 0)
        return hex_len;
    if (mw_at(device, "ATE1\r", g_store.answer, sizeof g_store.answer, 0, 5000) < 0)
        return -3;
    if (mw_at(device, "AT+CMGF=0\r", g_store.answer, sizeof g_store.answer, 0, 5000) < 0 ||
        std::strstr(g_store.answer, "OK") == nullptr)
        return -4;
    char command[32];
    std::snprintf(command, sizeof command, "AT+CMGS=%d\r", submit_cmgs_length(hex_len));
    int n = mw_tty_submit_3gpp(device, command, pdu, g_store.answer, sizeof g_store.answer, 1, 0);
    if (n < 0)
        return -1;
    const size_t len = static_cast<size_t>(n);
    if (has(g_store.answer, len, "+CMGS:") && has(g_store.answer, len, "OK")) {
        sms_log(LOG_DEBUG, "send message to %s OK!", number);
        return 0;
    }
    if (!has(g_store.answer, len, "+CMGS:") && has(g_store.answer, len, pdu) &&
        !has(g_store.answer, len, "ERROR")) {
        mw_sleep_s(5);
        return 0;
    }
    return -5;
}

struct PieceCdma {
    const char *payload;
    size_t len;
    int mode; // 1 text, 0 UCS-2
};

int attempt_cdma(const char *device, const char *number, const void *ctx)
{
    const PieceCdma &piece = *static_cast<const PieceCdma *>(ctx);
    if (mw_at(device, "ATE1\r", g_store.answer, sizeof g_store.answer, 0, 50000) < 0)
        return -3;
    if (mw_at(device, "AT+CMGF=1\r", g_store.answer, sizeof g_store.answer, 0, 50000) < 0 ||
        std::strstr(g_store.answer, "OK") == nullptr)
        return -4;
    (void)mw_at(device, piece.mode == 1 ? "AT^HSMSSS=0,0,1,0\r" : "AT^HSMSSS=0,0,6,0\r",
                g_store.answer, sizeof g_store.answer, 0, 50000);
    char command[64];
    std::snprintf(command, sizeof command, "AT^HCMGS=\"%s\"\r", number);
    int n = mw_tty_submit_cdma(device, command, piece.payload, piece.mode, piece.len,
                               g_store.answer, sizeof g_store.answer, 0, 500000);
    if (n < 0)
        return -1;
    const size_t len = static_cast<size_t>(n);
    const char *sent = static_cast<const char *>(memmem(g_store.answer, len, "^HCMGS:", 7));
    if (sent != nullptr) {
        const size_t rest = len - static_cast<size_t>(sent - g_store.answer);
        if (has(sent, rest, "OK") && !has(sent, rest, "^HCMGSF:")) {
            sms_log(LOG_DEBUG, "Send message to %s OK!", number);
            return 0;
        }
    } else if (piece.len > 0 && memmem(g_store.answer, len, piece.payload, piece.len) != nullptr &&
               !has(g_store.answer, len, "ERROR")) {
        std::printf("no +CMGS: OK string so waiting for 5 seconds \n");
        mw_sleep_s(5);
        return 0;
    }
    return -5;
}

// Sends one message to every recipient in turn. A failure waits 5 s and
// tries again from the recipient that failed (those before it already have
// the message), until the retry counter runs out; a number that is not a
// phone number is passed over and reported. Returns 0 or the first failing
// code.
int send_to_all(const Recipients &to, Attempt attempt, const void *ctx, bool cdma)
{
    const char *device = own_modem().at_device;
    int first_failure = 0;
    for (int k = 0; k < to.count;) {
        const char *number = to.number[k];
        if (!sms_number_ok(number)) {
            sms_log(LOG_ERR, "recipient %d is not a phone number, not sent", k + 1);
            if (first_failure == 0)
                first_failure = kSmsBadNumber;
            ++k;
            continue;
        }
        int r = attempt(device, number, ctx);
        if (r == 0) {
            ++k;
            mw_sleep_us(50000);
            continue;
        }
        if (r == kSmsTooLong || r == kSmsBadNumber)
            return first_failure != 0 ? first_failure : r;
        // CDMA2000 cards count before the pause, 3GPP cards after it.
        if (cdma && g_store.retries >= 3) {
            sms_log(LOG_ERR, "Send message to %s Failed!", number);
            return first_failure != 0 ? first_failure : r;
        }
        mw_sleep_s(5);
        ++g_store.retries;
        if (!cdma && g_store.retries > 2) {
            sms_log(LOG_ERR, "send message to %s Failed!", number);
            return first_failure != 0 ? first_failure : r;
        }
    }
    g_store.retries = 0;
    return first_failure;
}

// Cuts the UTF-8 text at most max bytes long without splitting a character.
size_t utf8_cut(const char *text, size_t len, size_t max)
{
    if (len <= max)
        return len;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// The outgoing text of slot i to its recipients; the result for the file.
int send_text(int i, bool cdma, const char *text, const char *recipients)
{
    Recipients to;
    split_recipients(recipients, cdma, &to);
    size_t n = 0;
    int r = utf8_text_to_units(text, g_store.units,
                               sizeof g_store.units / sizeof g_store.units[0], &n);
    if (r != 0) {
        sms_log(LOG_ERR, "convert_ASCII_to_unicode error! goto process_end \n");
        if (!cdma)
            sms_set_int(kKeySendStatus + static_cast<unsigned>(i), 2);
        return r;
    }
    const bool gsm7 = gsm7_sendable(g_store.units, n) != 0;
    if (cdma) {
        // The card ends the payload at Ctrl-Z (NUL Ctrl-Z in UCS-2) and drops
        // it at ESC: text holding them would end early and its rest reach
        // the card as commands.
        if (std::strpbrk(text, "\x1a\x1b") != nullptr)
            return kSmsBadChar;
        if (!gsm7) {
            static uint8_t payload[kSmsOutTextSize];
            int len = cdma_ucs2_payload(text, payload, sizeof payload);
            if (len < 0)
                return len;
            if (memmem(payload, static_cast<size_t>(len), "\x00\x1a", 2) != nullptr)
                return kSmsBadChar;
            PieceCdma piece{reinterpret_cast<const char *>(payload), static_cast<size_t>(len), 0};
            return send_to_all(to, attempt_cdma, &piece, true);
        }
        const size_t total = std::strlen(text);
        size_t off = 0;
        do {
            char part[kCdmaPieceBytes + 1];
            const size_t len = utf8_cut(text + off, total - off, kCdmaPieceBytes);
            std::memcpy(part, text + off, len);
            part[len] = '\0';
            PieceCdma piece{part, len, 1};
            r = send_to_all(to, attempt_cdma, &piece, true);
            off += len;
        } while (r == 0 && off < total);
        return r;
    }
    const SmsCoding coding = gsm7 ? kSmsGsm7 : kSmsUcs2;
    size_t off = 0;
    do {
        const size_t len = sms_piece_length(g_store.units + off, n - off, coding);
        Piece3gpp piece{g_store.units + off, len, coding};
        r = send_to_all(to, attempt_3gpp, &piece, false);
        off += len;
        if (len == 0)
            break;
    } while (r == 0 && off < n);
    sms_set_int(kKeySendStatus + static_cast<unsigned>(i), r == 0 ? 1 : 2);
    return r;
}

void serve_send(int i)
{
    int u = -1;
    if (!read_request_number(kReqSend, &u) || u != mw_usb)
        return; // another daemon's request stays for it
    remove_file(kReqSend);
    const UsbModem &m = own_modem();
    static char text[kSmsOutTextSize];
    char recipients[kSmsOutToSize];
    key_read_str(kKeySmsOutText + static_cast<unsigned>(i), text, sizeof text);
    key_read_str(kKeySmsOutTo + static_cast<unsigned>(i), recipients, sizeof recipients);
    write_result(i, send_text(i, sms_is_cdma(i, m.vendor, m.product), text, recipients));
}

void serve_delete(int i)
{
    int u = -1;
    if (!read_request_number(kReqDelete, &u) || u != mw_usb)
        return;
    remove_file(kReqDelete);
    int index = -1;
    const bool have_index = read_request_number(kReqDeleteIndex, &index);
    remove_file(kReqDeleteIndex);
    int result = kDeleteFailed;
    if (have_index) {
        char command[32];
        std::snprintf(command, sizeof command, "AT+CMGD=%d\r", index);
        if (mw_at(own_modem().at_device, command, g_store.answer, sizeof g_store.answer, 1, 0) >= 0)
            result = kDeleteDone;
    }
    write_result(i, result);
}

// One AT request record for this daemon's modem: run, answered in place.
void serve_at_request(const char *marker)
{
    int fd = open_request(kReqAtRecord, O_RDWR, kAtRequestSize, kAtRequestSize);
    if (fd < 0)
        return;
    static unsigned char rec[kAtRequestSize];
    if (!read_all(fd, rec, sizeof rec)) {
        close(fd);
        return;
    }
    const char *device = own_modem().at_device;
    char dev[kAtDeviceSize + 1] = {};
    std::memcpy(dev, rec + kAtDeviceOff, kAtDeviceSize);
    if (std::strcmp(dev, device) != 0) {
        close(fd); // another modem's request stays for its daemon
        return;
    }
    long seconds = 0;
    long micros = 0;
    int32_t result = -1;
    char *answer = reinterpret_cast<char *>(rec + kAtAnswerOff);
    if (sms_at_request_ok(rec, device, &seconds, &micros)) {
        char command[kAtCommandSize];
        std::memcpy(command, rec + kAtCommandOff, kAtCommandSize);
        result = mw_at(device, command, answer, kAtAnswerSize, seconds, micros);
    } else {
        std::memset(answer, 0, kAtAnswerSize);
        sms_log(LOG_ERR, "AT request refused");
    }
    std::memcpy(rec + kAtResultOff, &result, sizeof result);
    if (pwrite(fd, rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec))
        sms_log(LOG_ERR, "can not answer %s", kReqAtRecord);
    close(fd);
    remove_file(marker);
}

void serve_read_mark(int i)
{
    if (!marker_present(kReqUpdateStatus))
        return;
    int index = -1;
    // Marked in the file too: the next turn starts from it.
    if (read_request_number(kReqReadIndex, &index) && load_table(i)) {
        for (SmsRecord &r : sms_table) {
            if (r.status != -1 && r.index == index) {
                r.status = 1;
                break;
            }
        }
        save_table(i);
    }
    remove_file(kReqUpdateStatus);
}

} // namespace

// ---- the SMS side ----

bool sms_parse_cpms(const char *answer, int *used, int *total)
{
    if (answer == nullptr)
        return false;
    const char *p = std::strstr(answer, "+CPMS:");
    if (p == nullptr)
        return false;
    p += 6;
    auto take = [](const char **s, int *value) {
        const char *q = *s;
        while (*q == ' ')
            ++q;
        if (*q < '0' || *q > '9')
            return false;
        char *end = nullptr;
        errno = 0;
        long v = std::strtol(q, &end, 10);
        if (errno != 0 || v > 0x7FFFFFFF)
            return false;
        *value = static_cast<int>(v);
        *s = end;
        return true;
    };
    if (!take(&p, used))
        return false;
    p = std::strchr(p, ',');
    return p != nullptr && take(&++p, total);
}

int sms_capacity_check(int i, const char *answer)
{
    int used = 0;
    int total = 0;
    if (!sms_parse_cpms(answer, &used, &total))
        return 0;
    sms_set_int(kKeySmsCount + static_cast<unsigned>(i), used);
    sms_set_int(kKeySmsCapacity + static_cast<unsigned>(i), total);
    return 1;
}

bool sms_parse_request_number(const char *text, size_t n, int *value)
{
    size_t k = 0;
    while (k < n && text[k] == ' ')
        ++k;
    long v = 0;
    int digits = 0;
    while (k < n && text[k] >= '0' && text[k] <= '9' && digits < 6) {
        v = v * 10 + (text[k++] - '0');
        ++digits;
    }
    while (k < n && (text[k] == ' ' || text[k] == '\r' || text[k] == '\n'))
        ++k;
    if (digits == 0 || k != n || v > 0xFFFF)
        return false;
    *value = static_cast<int>(v);
    return true;
}

int sms_parse_listing(const char *answer, size_t n, SmsRecord *table)
{
    return parse_entries(answer, n, table, -1);
}

int sms_parse_hcmgl_indexes(const char *answer, size_t n, int *indexes, int max)
{
    int count = 0;
    const char *end = answer + n;
    for (const char *p = answer;
         count < max && (p = static_cast<const char *>(
                             memmem(p, static_cast<size_t>(end - p), "^HCMGL:", 7))) != nullptr;) {
        p += 7;
        while (p < end && *p == ' ')
            ++p;
        long v = 0;
        int digits = 0;
        while (p < end && *p >= '0' && *p <= '9' && digits < 6) {
            v = v * 10 + (*p++ - '0');
            ++digits;
        }
        if (digits > 0 && p < end && *p == ',' && v <= 0xFFFF)
            indexes[count++] = static_cast<int>(v);
    }
    return count;
}

bool sms_at_request_ok(const unsigned char *rec, const char *at_device, long *seconds,
                       long *microseconds)
{
    char dev[kAtDeviceSize + 1] = {};
    std::memcpy(dev, rec + kAtDeviceOff, kAtDeviceSize);
    if (strnlen(reinterpret_cast<const char *>(rec + kAtDeviceOff), kAtDeviceSize) == kAtDeviceSize ||
        std::strcmp(dev, at_device) != 0)
        return false;
    const char *command = reinterpret_cast<const char *>(rec + kAtCommandOff);
    const size_t len = strnlen(command, kAtCommandSize);
    if (len == kAtCommandSize || len < 3 || command[len - 1] != '\r' ||
        strncasecmp(command, "AT", 2) != 0)
        return false;
    for (size_t k = 0; k + 1 < len; ++k)
        if (command[k] < 0x20 || command[k] > 0x7E)
            return false;
    int32_t s = 0;
    int32_t us = 0;
    std::memcpy(&s, rec + kAtSecondsOff, sizeof s);
    std::memcpy(&us, rec + kAtMicrosOff, sizeof us);
    if (s < 0 || s > kAtSecondsMax || us < 0 || us > 999999)
        return false;
    *seconds = s;
    *microseconds = us;
    return true;
}

void sms_check(int i)
{
    if (i < 0 || i >= k3gSlots || sms_make_dir(i) != 0)
        return;
    const UsbModem &m = own_modem();
    const bool cdma = sms_is_cdma(i, m.vendor, m.product);
    if (!load_table(i)) {
        sms_table_clear(sms_table);
        list_messages(i, cdma, true);
    }
    list_messages(i, cdma, false);
    save_table(i);

    const bool remote = key_read_or_create(kKeyRemoteOn) != 0;
    const bool delete_after = key_read_or_create(kKeyRemoteDeleteAfter) != 0;
    const bool delete_read = key_read_or_create(kKeyRemoteDeleteRead) != 0;
    if (remote)
        sms_marks_adopt_legacy(i, sms_table);
    int count = 0;
    int unread = 0;
    for (SmsRecord &r : sms_table) {
        if (r.status == 1) {
            if (delete_read) {
                sms_server_delete(i, r.index);
                sms_log(LOG_DEBUG, "Delete a sms");
            } else {
                ++count;
            }
            continue;
        }
        if (r.status != 0)
            continue;
        const bool handled = remote && sms_handled(i, r);
        if (remote && !handled) {
            const bool accepted = sms_remote_evaluate(i, m.vendor, m.product, r) == 1;
            if (cdma) {
                if (!(accepted && (delete_after || delete_read))) {
                    ++count;
                    ++unread;
                }
            } else if (accepted) {
                if (!delete_after && !delete_read) {
                    ++count;
                    ++unread;
                }
            } else if (delete_read) {
                sms_server_delete(i, r.index);
            } else {
                ++count;
                ++unread;
            }
            continue;
        }
        if (handled && delete_read) {
            sms_server_delete(i, r.index);
            continue;
        }
        ++count;
        ++unread;
    }
    const unsigned slot = static_cast<unsigned>(i);
    sms_set_int(kKeySmsCount + slot, count);
    sms_set_int(kKeySmsUnread + slot, unread);
    sms_set_int(kKeySmsFull + slot, key_read_int(kKeySmsCapacity + slot, -1) == count ? 1 : 0);
}

void sms_signal_work(int i)
{
    if (i < 0 || i >= k3gSlots || sms_make_dir(i) != 0)
        return;
    serve_send(i);
    serve_delete(i);
    for (const char *marker : kReqAtMarkers)
        if (marker_present(marker))
            serve_at_request(marker);
    serve_read_mark(i);
}

int sms_send_retries() { return g_store.retries; }

void sms_reset_for_tests()
{
    g_store.retries = 0;
    sms_table_clear(sms_table);
    sms_remote_reset();
}
