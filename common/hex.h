/* Hexadecimal digits. */
#ifndef QUILLON_COMMON_HEX_H
#define QUILLON_COMMON_HEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of one hex digit (either case), or -1. */
static inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

#ifdef __cplusplus
}
#endif

#endif
