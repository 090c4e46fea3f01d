// Fuzzes the STUN message parser (every attribute type and length) and the
// handling of what it accepts. The first byte steers the handling: bit 0
// makes the message answer the request in flight (its transaction ID is
// the one expected), bit 1 requires MESSAGE-INTEGRITY (as after a 401
// answer), bit 2 puts the socket at the mapped address (no NAT); the rest
// is the message.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "logger.h"
#include "stun_client.h"

namespace {

constexpr const char *kPassword = "pass";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    StunMsg msg;
    if (parse_stun_msg(data, size, &msg) != 0)
        return 0;
    if (size < STUN_HEADER_SIZE || (msg.type != STUN_BINDING_RESPONSE && msg.type != STUN_BINDING_ERROR))
        abort();
    if (msg.unknown_count > 20 || msg.error_class > 7)
        abort();
    StunState st;
    init_stun_state(&st);
    st.use_integrity = (control & 2) != 0 ? 1 : 0;
    memcpy(st.last_id, msg.id, sizeof st.last_id);
    if ((control & 1) == 0)
        st.last_id[0] = static_cast<unsigned char>(~st.last_id[0]);
    StunConf conf;
    default_stun_conf(&conf);
    memcpy(conf.password, kPassword, strlen(kPassword) + 1);
    sockaddr_in local{};
    if ((control & 4) != 0 && msg.mapped.present == 1) {
        local.sin_addr.s_addr = htonl(msg.mapped.addr);
        local.sin_port = htons(msg.mapped.port);
    }
    const int hmac_ok = check_HMAC_from_server(data, size, kPassword);
    const int rc = handle_stun_response(&st, &msg, data, size, &local, &conf);
    // An answer to another transaction is refused before anything else.
    if ((control & 1) == 0 && rc != -1)
        abort();
    // A confirmed binding needs a Binding Response with MAPPED-ADDRESS and,
    // where required, the right MESSAGE-INTEGRITY.
    if (rc == 0 && (msg.type != STUN_BINDING_RESPONSE || msg.mapped.present != 1 ||
                    (st.use_integrity == 1 && (msg.has_integrity != 1 || hmac_ok != 0))))
        abort();
    if (msg.type == STUN_BINDING_ERROR && rc == 0)
        abort();
    return 0;
}
