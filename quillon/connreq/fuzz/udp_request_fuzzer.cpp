// Fuzzes the UDP connection request checks; every tenth input is signed
// with the right key so that the replay state is reached too.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    char path[UDP_PATH_MAX];
    if (size > 0 && data[0] % 10 == 0 && check_http_header(text.c_str(), path, sizeof path) == 0) {
        UdpReq req;
        char signed_text[160];
        if (paser_oui_path(path, &req, signed_text, sizeof signed_text) == 0) {
            unsigned char mac[20];
            hmac_sha1(signed_text, strlen(signed_text), kPassword, strlen(kPassword), mac);
            char sig[41];
            hex_lower(mac, sizeof mac, sig);

            text = "GET " + std::string(path).substr(0, std::string(path).find("&sig=")) + "&sig=" + sig + " X";

        }
    }
    const std::string before_ts = udp_last_ts;
    const long long before_id = udp_last_id;
    const int rc = accept_udp_request(text.data(), text.size(), kUser, kPassword);
    if (strnlen(udp_last_ts, sizeof udp_last_ts) >= sizeof udp_last_ts)
        abort();
    if (rc != 0 && (before_ts != udp_last_ts || before_id != udp_last_id))
        abort();
    if (rc == 0 && before_id == udp_last_id)
        abort();
    return 0;
}
