#include "parse.h"
#include "hex.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A number with any base prefix; false unless the whole token was digits.
bool parse_number(const char *p, const char **end, long long *value)
{
    errno = 0;
    char *e = nullptr;
    long long v;
    if (*p == '-')
        v = std::strtoll(p, &e, 0);
    else
        v = static_cast<long long>(std::strtoull(p, &e, 0));
    if (e == p || errno == ERANGE)
        return false;
    *value = v;
    *end = e;
    return true;
}

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

bool at_end(const char *p)
{
    p = skip_blanks(p);
    return *p == '\0' || *p == '\r' || *p == '\n';
}

} // namespace

int parse_value(const char *text, unsigned char *out, int cap)
{
    if (text == nullptr || cap < 0)
        return -1;
    const char *p = skip_blanks(text);
    if (*p == '"') {
        ++p;
        size_t n = std::strcspn(p, "\r\n");
        if (n + 1 > static_cast<size_t>(cap))
            return -1;
        std::memcpy(out, p, n);
        out[n] = '\0';
        return static_cast<int>(n + 1);
    }
    if (*p == '@') {
        long long n;
        if (!parse_number(p + 1, &p, &n) || n < 0 || n > cap)
            return -1;
        if (n > 0)
            std::memset(out, 0, static_cast<size_t>(n));
        for (long long i = 0; !at_end(p); ++i) {
            long long b;
            if (!(*p == ' ' || *p == '\t') || !parse_number(skip_blanks(p), &p, &b))
                return -1;
            if (i >= n)
                return -1; // more numbers than bytes
            out[i] = static_cast<unsigned char>(b);
        }
        return static_cast<int>(n);
    }
    if (*p == '{') {
        if (cap < 4)
            return -1;
        ++p;
        for (int i = 0; i < 4; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(*p)))
                return -1;
            char *e = nullptr;
            unsigned long v = std::strtoul(p, &e, 10);
            if (v > 255)
                return -1;
            out[i] = static_cast<unsigned char>(v);
            p = e;
            if (i < 3) {
                if (*p == '\0' || *p == '}')
                    return -1;
                ++p; // any single separator
            }
        }
        if (*p != '}' || !at_end(p + 1))
            return -1;
        return 4;
    }
    long long v;
    if (!parse_number(p, &p, &v))
        return -1;
    int width = 4;
    if (*p == '@') {
        if (p[1] == '1')
            width = 1;
        else if (p[1] == '2')
            width = 2;
        else
            return -1;
        p += 2;
    }
    if (!at_end(p) || width > cap)
        return -1;
    // Host byte order, as the database keeps integers.
    const auto u = static_cast<uint32_t>(v);
    if (width == 1) {
        out[0] = static_cast<unsigned char>(u);
    } else if (width == 2) {
        const auto s = static_cast<uint16_t>(u);
        std::memcpy(out, &s, 2);
    } else {
        std::memcpy(out, &u, 4);
    }
    return width;
}

int parse_dump_line(const char *line, size_t line_len, unsigned int *key, unsigned char *out, int cap)
{
    while (line_len > 0 && (line[line_len - 1] == '\n' || line[line_len - 1] == '\r'))
        --line_len;
    if (line_len < 13 || line[12] != ' ')
        return -1;
    unsigned int k = 0;
    for (int i = 0; i < 8; ++i) {
        int d = hex_digit(line[i]);
        if (d < 0)
            return -1;
        k = (k << 4) | static_cast<unsigned int>(d);
    }
    // The length is right-aligned in columns 8 to 11.
    int len = 0;
    bool digits = false;
    for (int i = 8; i < 12; ++i) {
        if (line[i] == ' ' && !digits)
            continue;
        int d = hex_digit(line[i]);
        if (d < 0)
            return -1;
        digits = true;
        len = (len << 4) | d;
    }
    if (!digits || len > cap || line_len - 13 != static_cast<size_t>(len) * 2)
        return -1;
    for (int i = 0; i < len; ++i) {
        int hi = hex_digit(line[13 + 2 * i]);
        int lo = hex_digit(line[14 + 2 * i]);
        if (hi < 0 || lo < 0)
            return -1;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    *key = k;
    return len;
}

std::string format_dump_line(unsigned int key, const unsigned char *value, int len)
{
    static const char kHex[] = "0123456789ABCDEF";
    char head[16];
    std::snprintf(head, sizeof head, "%08X%4X ", key, static_cast<unsigned int>(len) & 0xFFFF);
    std::string line(head);
    line.reserve(line.size() + static_cast<size_t>(len) * 2 + 1);
    for (int i = 0; i < len; ++i) {
        line += kHex[value[i] >> 4];
        line += kHex[value[i] & 0xF];
    }
    line += '\n';
    return line;
}
