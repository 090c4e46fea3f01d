// Fuzzes the ACS URL parser (no name resolution) and checks what it
// promises about its output fields.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm.h"
#include "logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    const std::string url(reinterpret_cast<const char *>(data), size);
    AcsUrl out{};
    char host[ACS_HOST_SIZE];
    if (split_acs_url(url.c_str(), &out, host, sizeof host) != 0)
        return 0;
    if (strnlen(out.port, sizeof out.port) == sizeof out.port || strnlen(out.path, sizeof out.path) == sizeof out.path ||
        strnlen(host, sizeof host) == sizeof host)
        abort();
    if (out.path[0] != '/' || host[0] == '\0' || strchr(host, '/') != nullptr || strpbrk(host, "[]") != nullptr)
        abort();
    // A host with a colon came from brackets: an IPv6 address, which the
    // address field and a bracketed Host value hold whole.
    in6_addr a{};
    char bracketed[ACS_IP_SIZE + 2];
    if (strchr(host, ':') != nullptr &&
        (inet_pton(AF_INET6, host, &a) != 1 || !url_host(host, bracketed, sizeof bracketed)))
        abort();
    if (out.no_port == 1 && strcmp(out.port, out.scheme == CONN_SCHEME_HTTP ? "80" : "443") != 0)
        abort();
    // A small host field is filled cut, never past its end.
    char small[4];
    AcsUrl again{};
    if (split_acs_url(url.c_str(), &again, small, sizeof small) != 0 || strnlen(small, sizeof small) == sizeof small)
        abort();
    return 0;
}
