// parse_cookie over arbitrary Set-Cookie and Set-Cookie2 values; the first
// byte picks the kind, the table is kept between values of one input.
#include "http_fuzz_env.h"
#include "httparser.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    http_fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int kind = (data[0] & 1) != 0 ? COOKIE_KIND_SET_COOKIE2 : COOKIE_KIND_SET_COOKIE;
    const std::string all(reinterpret_cast<const char *>(data + 1), size - 1);
    clear_session_cookies();
    // Values separated by newlines fill the one table.
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos)
            end = all.size();
        (void)parse_cookie(all.substr(at, end - at).c_str(), kind);
        at = end + 1;
    }
    for (const SessionCookie &c : session_cookie_array) {
        if (strnlen(c.name, sizeof c.name) == sizeof c.name || strnlen(c.path, sizeof c.path) == sizeof c.path)
            __builtin_trap();
    }
    return 0;
}
