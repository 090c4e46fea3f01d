// The transfer client's reading of a file server's response: the status
// line, the end of the header, and the Digest challenge of a 401 turned
// into an Authorization line; checks what each promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth.h"
#include "logger.h"
#include "transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    const char *text = reinterpret_cast<const char *>(data);
    const int status = http_status_code(text, size);
    if (status < -1 || status > 999)
        abort();
    const long end = http_header_end(text, size);
    if (end != -1 && (end < 4 || static_cast<size_t>(end) > size))
        abort();
    const std::string response(text, size);
    char out[AUTH_HEADER_SIZE];
    const int rc = get_auth_info(response.c_str(), out, sizeof out, "http://files.example/fw/image.bin", "user",
                                 "password");
    if (rc != 0 && rc != -1 && rc != -2)
        abort();
    if (strnlen(out, sizeof out) == sizeof out)
        abort();
    if (rc == 0 && out[0] != '\0' && strncmp(out, "Authorization: Digest ", 22) != 0)
        abort();
    return 0;
}
