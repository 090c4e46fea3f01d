// The modem monitor's shared state and the calls its units make into each
// other: the AT channel, the time base, outside commands, the modem
// initialisation, identification, radio settings and status, and the hooks
// of the SMS side.
//
// The daemon is single-threaded: every global here belongs to the main loop.
// Signal handlers only set the flags of mw_signals (modemwatch.h).
#ifndef QUILLON_MODEMWATCH_LIB_AT_DAEMON_H
#define QUILLON_MODEMWATCH_LIB_AT_DAEMON_H

#include <sys/time.h>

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

// ---- process-wide state (defined in modemwatch.cpp) ----
extern UsbModem usb_modem[kUsbPorts];
extern int mw_cdb;            // the database handle, open for the whole run
extern int mw_usb;            // u
extern int mw_slot;           // i
extern int mw_at_sock;        // AT request socket, -1 when none
extern int mw_sms_qid;        // SMS notification queue, -1 when none
extern int mw_phone_qid;      // phone notification queue, -1 when none
extern int mw_phone_support;  // key 0x00800012
extern struct timeval mw_last_query; // end of the last status query

// ---- time base (mw_time.cpp) ----
// Every sleep, exchange time-out and clock read of the daemon goes through
// these. The environment variable MODEMWATCH_TIME_DIVISOR (tests only)
// divides every duration by a whole number; unset or 1 on the router.
void mw_sleep_us(long microseconds);
void mw_sleep_s(int seconds);
// Scales an exchange time-out in place (never below a small floor, so a
// scaled exchange still waits for a real tty).
void mw_scale_timeout(long *seconds, long *microseconds);
// Monotonic now in microseconds; scaled durations measured with it compare
// with the same scaled numbers the daemon uses (the clock runs divisor times
// faster).
int64_t mw_now_us();
// The divisor in force (1 on the router).
long mw_time_divisor();
// Called by the time base after every sleep (and when a signal cut one
// short): the daemon acts on a pending SIGTERM there, so a long pause of
// any unit never delays the shutdown (modemwatch.cpp).
void mw_on_wake();

// ---- AT channel (at_channel.cpp) ----
// send_AT_command through the time base; answer is zeroed first.
[[nodiscard]] int mw_at(const char *device, const char *command, char *answer, size_t size,
                        long seconds, long microseconds);

// The own tty exchange, for commands with a second step or a long answer.
// Each takes the device path, the command, the answer buffer (zeroed first;
// the answer stops short of 8191 bytes, 20479 for the listing, and of the
// buffer's size) and the idle time-out; each returns the bytes of the last
// read, or -1 when the device cannot be opened or the command written.
// 3GPP SMS submit: when the modem echoes "T+CMGS=", the payload text, then
// Ctrl-Z and NUL, are written and the answer read again (7 s longer).
int mw_tty_submit_3gpp(const char *device, const char *command, const char *payload,
                       char *answer, size_t size, long seconds, long microseconds);
// CDMA2000 SMS submit: when the answer begins with "AT^HCMGS=" (any case),
// the payload (payload_mode 1: text up to its NUL, then Ctrl-Z NUL; else
// payload_len bytes of UCS-2, then NUL Ctrl-Z), and a read 3 s longer.
int mw_tty_submit_cdma(const char *device, const char *command, const char *payload,
                       int payload_mode, size_t payload_len, char *answer, size_t size,
                       long seconds, long microseconds);
// Listing: when nothing at all came, once more at 115200 baud.
int mw_tty_list(const char *device, const char *command, char *answer, size_t size,
                long seconds, long microseconds);

// The AT request socket "/tmp/socket-s%d" (u), mode 0600; -1 on failure.
int mw_at_socket_open(int u);
// Serves at most one waiting request: 0 when none, the request's time-out
// in microseconds when answered, -1 on a receive or send failure.
int mw_serve_at_request(int sock);
// Serves AT requests, one check every 100 ms, until SIGTERM.
[[noreturn]] void mw_serve_only();
// One run of the initial command set for slot i; returns how many items are
// still not done. A SIM that is not ready makes it serve requests only.
int mw_init_commands(int i, uint32_t vendor, uint32_t product, const char *at_device);
// Clears the done flags (they otherwise live as long as the process).
void mw_init_commands_reset();

// ---- outside commands and small files (mw_sys.cpp) ----
// Runs argv[0] (found on PATH) with its argument list, never through a
// shell, waiting at most timeout_s seconds (then the child is killed).
// Returns the exit status, or -1 when it could not run or was killed.
int mw_run(const char *const argv[], int timeout_s);
// Writes text to the fixed path abs_path below the root prefix, replacing the
// file through a temporary name and rename, never following a symbolic link.
// Returns 0 or -1.
int mw_write_file(const char *abs_path, const char *text);
// The same for len bytes of any data.
int mw_write_data(const char *abs_path, const void *data, size_t len);

// ---- database keys of the daemon's handle (mw_sys.cpp) ----
// A 4-byte integer key, or missing when it is not there (or no database is
// open).
int key_read_int(unsigned int key, int missing);
// Reads a setting, creating it as 0 when missing. Returns its value.
int key_read_or_create(unsigned int key);
// A string key into buf (always terminated, cut to fit); "" when missing.
// Returns true when the key was there.
bool key_read_str(unsigned int key, char *buf, size_t size);
void key_write_int(unsigned int key, int value);
// Writes text with its NUL.
void key_write_str(unsigned int key, const char *text);

// ---- modem initialisation, SIM and PIN (sim.cpp) ----
// Brings the modem of USB port u bound to slot i into service. 0 or -1.
int open_3g_connection(int u, int i);
// Reads the IMSI (cache file first) into imsi. 0 or -1.
int read_imsi(int i, uint32_t vendor, uint32_t product, const char *at_path, char *imsi,
              size_t size);

// ---- identification and information round (ident.cpp) ----
int get_card_model_name(int i, const char *at_path, uint32_t vendor, uint32_t product,
                        long seconds, long microseconds);
// Returns the total score (model name 1, signal 3, network name 5).
int get_modem_info(int u, int i);

// ---- radio settings (radio.cpp) ----
void set_band_selection(int i, uint32_t vendor, uint32_t product, const char *data_path,
                        const char *at_path);
void set_prefer_mode(int i, uint32_t vendor, uint32_t product, const char *data_path,
                     const char *at_path);
void set_network_select(int u, int i, const char *data_path);

// ---- network, registration and signal status (status.cpp) ----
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

// ---- SMS side hooks (sms.cpp) ----
// The check of the CPMS initial item: 1 when both numbers of "+CPMS:" were
// found and stored for slot i, else 0.
int sms_capacity_check(int i, const char *answer);
// The SMS turn of the main loop (SMS enabled).
void sms_check(int i);
// Work asked by SIGUSR2 (send or delete), run between two ticks.
void sms_signal_work(int i);
// Remote-management notification of the SMS turn.
void sms_remote_notify(int i);
// Makes sure the slot's SMS directory "/var/sms_%d" exists. 0 or -1.
int sms_make_dir(int i);

#endif
