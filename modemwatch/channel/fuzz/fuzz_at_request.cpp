// libFuzzer target: the AT request datagram decoding. Whatever arrives, both
// text fields end inside their width, the time-out stays within 0..30 s and
// only this modem's ports are accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "at_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const own[] = {"/dev/ttyUSB2", "/dev/ttyUSB0"};
    AtRequest req;
    int rc = parse_at_request(data, size, own, 2, &req);
    if (strnlen(req.device, sizeof req.device) >= sizeof req.device ||
        strnlen(req.command, sizeof req.command) >= sizeof req.command)
        abort();
    if (req.timeout_s < 0 || req.timeout_s > kAtRequestMaxTimeoutS || req.timeout_us < 0 ||
        req.timeout_us > 999999 || (req.timeout_s == kAtRequestMaxTimeoutS && req.timeout_us != 0))
        abort();
    if (rc == kAtRequestOk && std::strcmp(req.device, own[0]) != 0 &&
        std::strcmp(req.device, own[1]) != 0)
        abort();
    if (rc == kAtRequestOk && req.command[0] == '\0')
        abort();
    return 0;
}
