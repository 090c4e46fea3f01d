// The AT request datagram other programs send to the daemon's socket.
#ifndef QUILLON_MODEMWATCH_AT_REQUEST_H
#define QUILLON_MODEMWATCH_AT_REQUEST_H

#include <cstddef>
#include <cstdint>

constexpr size_t kAtRequestSize = 176;
constexpr int32_t kAtRequestMaxTimeoutS = 30;

// 176 bytes, host byte order.
struct AtRequest {
    int32_t caller_pid;  // logged only
    int32_t caller_fd;   // logged only
    int32_t timeout_s;   // after decoding: 0..30 s in all
    int32_t timeout_us;  // after decoding: 0..999999
    char device[32];     // always NUL-terminated after decoding
    char command[128];   // always NUL-terminated after decoding
};
static_assert(sizeof(AtRequest) == kAtRequestSize, "the datagram's layout");

enum AtRequestResult {
    kAtRequestOk = 0,
    kAtRequestEmpty = -1,         // no device path or no command
    kAtRequestForeignDevice = -2, // the device is not one of this modem's ports
};

// Decodes the first len bytes of data (at most 176 are used) into req: what
// the datagram does not reach is zero, both text fields are terminated (a
// field that fills its width is cut by one byte) and the time-out is clamped
// to 0..30 s. The device must equal one of own_ports (count entries; empty
// entries never match). Returns an AtRequestResult.
int parse_at_request(const unsigned char *data, size_t len, const char *const own_ports[],
                     size_t count, AtRequest *req);

#endif
