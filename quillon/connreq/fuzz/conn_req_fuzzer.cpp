// Fuzzes the connection request parser and checks that every field it
// fills stays inside its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "conn_req_server.h"
#include "logger.h"

namespace {

bool terminated(const char *field, size_t size) { return strnlen(field, size) < size; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    ConnReq req{};
    if (parse_conn_req(reinterpret_cast<const char *>(data), size, &req) != 0)
        return 0;
    if (strcmp(req.method, "GET") != 0 || strcmp(req.path, "/0") != 0)
        abort();
    const char *fields[] = {req.username, req.realm, req.qop,    req.algorithm, req.uri,
                            req.nonce,    req.nc,    req.cnonce, req.response};
    for (const char *f : fields)
        if (!terminated(f, CRS_VALUE_SIZE))
            abort();
    if (req.has_auth == 1 && req.algorithm[0] == '\0')
        abort();
    return 0;
}
