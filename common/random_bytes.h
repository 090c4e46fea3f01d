/* Bytes from the kernel's random source. */
#ifndef QUILLON_COMMON_RANDOM_BYTES_H
#define QUILLON_COMMON_RANDOM_BYTES_H

#include <errno.h>
#include <stddef.h>
#include <sys/random.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills len bytes at out; 0, or -1 when the source fails. */
static inline int fill_random(void *out, size_t len)
{
    size_t got = 0;
    while (got < len) {
        const ssize_t n = getrandom((char *)out + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif
