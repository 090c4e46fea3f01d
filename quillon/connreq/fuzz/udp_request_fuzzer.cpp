// Fuzzes the UDP connection request checks from a fresh replay state. The
// first byte steers: bit 0 re-signs the request with the right key, so that
// the checks behind the signature (the replay state) are reached too; the
// rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto.h"
#include "logger.h"
#include "udp.h"

namespace {

constexpr const char *kUser = "acs-cr";
constexpr const char *kPassword = "pw";

bool canonical(const char *text, int digits) { return canonical_decimal(text, digits) >= 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    if (size < 1)
        return 0;
    const bool resign = (data[0] & 1) != 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    char path[UDP_PATH_MAX];
    if (resign && check_http_header(text.c_str(), path, sizeof path) == 0) {
        UdpReq req;
        char signed_text[160];
        if (paser_oui_path(path, &req, signed_text, sizeof signed_text) == 0) {
            unsigned char mac[20];
            hmac_sha1(signed_text, strlen(signed_text), kPassword, strlen(kPassword), mac);
            char sig[41];
            hex_lower(mac, sizeof mac, sig);
            const std::string p(path);
            text = "GET " + p.substr(0, p.find("&sig=")) + "&sig=" + sig + " X";
        }
    }
    udp_last_ts[0] = '\0';
    udp_last_id = 0;
    if (accept_udp_request(text.data(), text.size(), kUser, kPassword) != 0) {
        if (udp_last_ts[0] != '\0' || udp_last_id != 0)
            abort();
        return 0;
    }
    // What was accepted is canonical, and the same datagram is refused the
    // second time without a change of the replay state.
    if (!canonical(udp_last_ts, UDP_TS_DIGITS) || udp_last_id <= 0 || udp_last_id > UDP_ID_MAX)
        abort();
    const std::string ts = udp_last_ts;
    const long long id = udp_last_id;
    if (accept_udp_request(text.data(), text.size(), kUser, kPassword) == 0 || ts != udp_last_ts || id != udp_last_id)
        abort();
    return 0;
}
