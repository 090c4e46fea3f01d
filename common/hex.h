/* Hexadecimal and decimal digits. */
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

/* 1 when text is one or more decimal digits and nothing else, else 0. */
static inline int all_digits(const char *text)
{
    if (*text == '\0')
        return 0;
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9')
            return 0;
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif
