/* Bounded copies into fixed-size text fields. */
#ifndef QUILLON_COMMON_FIXED_STR_H
#define QUILLON_COMMON_FIXED_STR_H

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies src into the field dst of size bytes, cut to fit and always
 * NUL-terminated (for size > 0). Returns 0, or -1 when src was cut. */
static inline int copy_field(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return -1;
    size_t n = src != NULL ? strnlen(src, size) : 0;
    int cut = 0;
    if (n == size) {
        n = size - 1;
        cut = -1;
    }
    if (n > 0)
        memcpy(dst, src, n);
    dst[n] = '\0';
    return cut;
}

#ifdef __cplusplus
}
#endif

#endif
