// tls_san_has_ip over arbitrary certificate extensions, as a server's
// certificate brings them; the first byte picks an IPv4 or IPv6 address.
#include "tls.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const unsigned char kV4[4] = {127, 0, 0, 1};
    static const unsigned char kV6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool v6 = (data[0] & 1) != 0;
    (void)tls_san_has_ip(data + 1, size - 1, v6 ? kV6 : kV4, v6 ? sizeof kV6 : sizeof kV4);
    return 0;
}
