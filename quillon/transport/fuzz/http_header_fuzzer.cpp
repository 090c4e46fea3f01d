// parse_http_header over arbitrary responses: status lines, header lines,
// cookies, challenges and redirects; and the checks a challenge answered on
// the same connection needs.
#include "auth.h"
#include "http_fuzz_env.h"
#include "httparser.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    http_fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    clear_session_cookies();
    (void)parse_http_header(text.c_str());
    (void)response_closes_connection(text.c_str());
    (void)response_incomplete(text.c_str());
    // The challenge just read must give a header that fits.
    if (auth_status == AUTH_DIGEST) {
        char out[AUTH_HEADER_SIZE];
        if (get_digest_auth_info(&digest_auth, out, sizeof out) != 0)
            __builtin_trap();
    }
    http_fuzz_reset();
    return 0;
}
