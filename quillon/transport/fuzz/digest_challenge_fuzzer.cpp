// The file-server challenge readers: get_auth_info over a whole response,
// get_digest_param_value over the challenge text alone.
#include "auth.h"
#include "http_fuzz_env.h"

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
    char out[AUTH_HEADER_SIZE];
    (void)get_auth_info(text.c_str(), out, sizeof out, "http://192.0.2.1/file", "user", "password");
    DigestAuth record;
    if (get_digest_param_value(text.c_str(), &record, text.c_str(), "user", "password") == 0 &&
        get_digest_auth_info(&record, out, sizeof out) != 0)
        __builtin_trap();
    return 0;
}
