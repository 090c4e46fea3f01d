// Decoding of the AT request datagram: pure, no I/O.
#include "at_request.h"

#include <cstring>

int parse_at_request(const unsigned char *data, size_t len, const char *const own_ports[],
                     size_t count, AtRequest *req)
{
    std::memset(req, 0, sizeof *req);
    if (data != nullptr)
        std::memcpy(req, data, len < sizeof *req ? len : sizeof *req);
    req->device[sizeof req->device - 1] = '\0';
    req->command[sizeof req->command - 1] = '\0';

    int64_t us = static_cast<int64_t>(req->timeout_s) * 1000000 + req->timeout_us;
    if (req->timeout_s < 0 || req->timeout_us < 0 || us < 0)
        us = 0;
    if (req->timeout_s > kAtRequestMaxTimeoutS || us > int64_t{kAtRequestMaxTimeoutS} * 1000000)
        us = int64_t{kAtRequestMaxTimeoutS} * 1000000;
    req->timeout_s = static_cast<int32_t>(us / 1000000);
    req->timeout_us = static_cast<int32_t>(us % 1000000);

    if (req->device[0] == '\0' || req->command[0] == '\0')
        return kAtRequestEmpty;
    for (size_t k = 0; k < count; ++k)
        if (own_ports[k] != nullptr && own_ports[k][0] != '\0' &&
            std::strcmp(own_ports[k], req->device) == 0)
            return kAtRequestOk;
    return kAtRequestForeignDevice;
}
