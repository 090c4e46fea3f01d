// Pure parsers of the subscriber identity (see imsi_parse.h).
#include "imsi_parse.h"

#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        ++p;
    return p;
}

} // namespace

bool parse_cimi_answer(const char *answer, char *imsi, size_t size)
{
    if (imsi == nullptr || size == 0)
        return false;
    imsi[0] = '\0';
    if (answer == nullptr || strstr(answer, "ERROR") != nullptr)
        return false;
    const char *start = nullptr;
    const char *echo = strstr(answer, "AT+CIMI");
    if (echo != nullptr) {
        const char *rest = echo + 7;
        if (strnlen(rest, kImsiMinDigits) < kImsiMinDigits)
            return false;
        while (*rest != '\0' && !is_digit(*rest))
            ++rest;
        start = rest;
    } else {
        for (size_t k = 0; k < 60 && answer[k] != '\0'; ++k)
            if (is_digit(answer[k])) {
                start = answer + k;
                break;
            }
    }
    if (start == nullptr)
        return false;
    size_t n = 0;
    while (is_digit(start[n]) && n <= kImsiMaxDigits)
        ++n;
    if (n < kImsiMinDigits || n > kImsiMaxDigits || n >= size)
        return false;
    memcpy(imsi, start, n);
    imsi[n] = '\0';
    return true;
}

const char *hspn_provider_imsi(const char *answer)
{
    if (answer == nullptr || strstr(answer, "OK") == nullptr)
        return nullptr;
    const char *p = strstr(answer, "HSPN::");
    if (p == nullptr)
        return nullptr;
    p = skip_blanks(p + 6);
    if (*p == '"')
        ++p;
    static const struct {
        const char *name;
        const char *imsi;
    } providers[] = {
        {"esia", "510990000"},
        {"TELKOMFlex", "510000000"},
        {"mobile-8", "510280000"},
        {"INDOSAT", "510030000"},
    };
    for (const auto &row : providers)
        if (strncmp(p, row.name, strlen(row.name)) == 0)
            return row.imsi;
    return nullptr;
}
