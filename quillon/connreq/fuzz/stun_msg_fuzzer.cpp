// Fuzzes the STUN message parser (every attribute type and length) and the
// handling of what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "logger.h"
#include "stun_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    StunMsg msg;
    if (parse_stun_msg(data, size, &msg) != 0)
        return 0;
    if (size < STUN_HEADER_SIZE || (msg.type != STUN_BINDING_RESPONSE && msg.type != STUN_BINDING_ERROR))
        abort();
    if (msg.unknown_count > 20 || msg.error_class > 7)
        abort();
    // An answer to another transaction is refused before anything else.
    StunState st;
    init_stun_state(&st);
    memset(st.last_id, 0xA5, sizeof st.last_id);
    StunConf conf;
    default_stun_conf(&conf);
    sockaddr_in local{};
    if (memcmp(msg.id, st.last_id, sizeof st.last_id) != 0 &&
        handle_stun_response(&st, &msg, data, size, &local, &conf) != -1)
        abort();
    (void)check_HMAC_from_server(data, size, "pass");
    return 0;
}
