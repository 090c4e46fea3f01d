// The daemon's AT channel: the plain exchange through the time base.
#include <cstring>

#include "lib_at_daemon.h"
#include "wwan.h"

int mw_at(const char *device, const char *command, char *answer, size_t size, long seconds,
          long microseconds)
{
    if (answer == nullptr || size == 0)
        return -1;
    std::memset(answer, 0, size);
    mw_scale_timeout(&seconds, &microseconds);
    return send_AT_command(device, command, answer, size, seconds, microseconds);
}
