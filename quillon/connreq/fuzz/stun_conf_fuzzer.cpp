// Fuzzes the stun.conf reader: up to 14 lines are taken, more are refused,
// and what is taken writes back as a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logger.h"
#include "stun_conf.h"

namespace {

bool terminated(const char *field) { return strnlen(field, 256) < 256; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    if (size > 4096) // the reader takes at most this much of the file
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    size_t lines = 0;
    for (size_t i = 0; i < size; ++i)
        if (text[i] == '\n' || i + 1 == size)
            ++lines;
    StunConf conf;
    const int rc = parse_stun_conf(text, size, &conf);
    if ((rc == 0) != (lines <= 14))
        abort();
    if (rc != 0)
        return 0;
    if (!terminated(conf.udp_conn_req_addr) || !terminated(conf.server_address) || !terminated(conf.username) ||
        !terminated(conf.password))
        abort();
    const std::string once = format_stun_conf(&conf);
    StunConf again;
    if (parse_stun_conf(once.data(), once.size(), &again) != 0 || format_stun_conf(&again) != once)
        abort();
    return 0;
}
