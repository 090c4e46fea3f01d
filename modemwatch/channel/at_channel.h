// The daemon's AT channel: the plain exchange through the time base, the own
// tty exchange (SMS submit and listing variants) and the AT request server.
#ifndef QUILLON_MODEMWATCH_AT_CHANNEL_H
#define QUILLON_MODEMWATCH_AT_CHANNEL_H

#include <cstddef>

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

#endif
