// Placeholder.
#include "lib_at_daemon.h"
int mw_at(const char *, const char *, char *answer, size_t size, long, long)
{
    if (size > 0)
        answer[0] = '\0';
    return -1;
}
