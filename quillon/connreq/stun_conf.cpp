// stun.conf.
#include "stun_conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "agent_conf.h"
#include "cfgdb.h"
#include "conf_file.h"
#include "fixed_str.h"
#include "logger.h"

void default_stun_conf(StunConf *c)
{
    *c = StunConf{};
    c->min_notify_interval = 10;
    c->enable = 1;
    c->server_port = 3478;
    c->keep_alive_max = 10;
    c->keep_alive_period = 10;
    c->max_attempts = 3;
    c->response_wait = 2;
    c->first_backoff = 30;
    c->local_port = 50001;
}

std::string format_stun_conf(const StunConf *c)
{
    std::string out;
    append_text_line(out, c->udp_conn_req_addr);
    append_number_line(out, c->min_notify_interval);
    append_number_line(out, c->enable);
    append_text_line(out, c->server_address);
    append_number_line(out, c->server_port);
    append_text_line(out, c->username);
    append_text_line(out, c->password);
    append_number_line(out, c->keep_alive_max);
    append_number_line(out, c->keep_alive_period);
    append_number_line(out, c->nat_detected);
    append_number_line(out, c->max_attempts);
    append_number_line(out, c->response_wait);
    append_number_line(out, c->first_backoff);
    append_number_line(out, c->local_port);
    return out;
}

int write_stun_conf_file(const StunConf *c)
{
    std::string out = format_stun_conf(c);
    // The file holds the STUN password.
    const int rc = write_private_file(stun_conf_path, out);
    explicit_bzero(out.data(), out.size());
    if (rc != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Can't open file %s\n", stun_conf_path);
        return -1;
    }
    return 0;
}

int init_stun_conf(void)
{
    if (access(stun_conf_path, F_OK) == 0)
        return 0;
    StunConf c;
    default_stun_conf(&c);
    if (write_stun_conf_file(&c) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Set agent info error!\n");
        return -1;
    }
    return 0;
}

namespace {

// The mirrored values, in the order of the table of keys.
struct Mirror {
    unsigned int key;
    char *text;  // a text field of 256 bytes, or null
    int *number; // a 4-byte number, or null
    uint16_t *small;
};

template <typename F> void for_each_mirror(StunConf *c, F f)
{
    const Mirror m[] = {
        {CDBID_UDP_CONN_REQ_ADDR, c->udp_conn_req_addr, nullptr, nullptr},
        {CDBID_STUN_NOTIFY_LIMIT, nullptr, &c->min_notify_interval, nullptr},
        {CDBID_STUN_ENABLE, nullptr, nullptr, &c->enable},
        {CDBID_STUN_SERVER, c->server_address, nullptr, nullptr},
        {CDBID_STUN_PORT, nullptr, &c->server_port, nullptr},
        {CDBID_STUN_USERNAME, c->username, nullptr, nullptr},
        {CDBID_STUN_PASSWORD, c->password, nullptr, nullptr},
        {CDBID_STUN_KEEP_ALIVE_MAX, nullptr, &c->keep_alive_max, nullptr},
        {CDBID_STUN_KEEP_ALIVE_PERIOD, nullptr, &c->keep_alive_period, nullptr},
        {CDBID_NAT_DETECTED, nullptr, nullptr, &c->nat_detected},
    };
    for (const Mirror &one : m)
        f(one);
}

void store_line(StunConf *c, int k, const std::string &line)
{
    const int number = atoi(line.substr(0, 31).c_str());
    auto text = [&line](char *field, size_t size) { (void)copy_field(field, size, line.c_str()); };
    switch (k) {
    case 1: text(c->udp_conn_req_addr, sizeof c->udp_conn_req_addr); break;
    case 2: c->min_notify_interval = number; break;
    case 3: c->enable = static_cast<uint16_t>(number); break;
    case 4: text(c->server_address, sizeof c->server_address); break;
    case 5: c->server_port = number; break;
    case 6: text(c->username, sizeof c->username); break;
    case 7: text(c->password, sizeof c->password); break;
    case 8: c->keep_alive_max = number; break;
    case 9: c->keep_alive_period = number; break;
    case 10: c->nat_detected = static_cast<uint16_t>(number); break;
    case 11: c->max_attempts = number; break;
    case 12: c->response_wait = number; break;
    case 13: c->first_backoff = number; break;
    case 14: c->local_port = number; break;
    default: break;
    }
}

} // namespace

int parse_stun_conf(const char *text, size_t size, StunConf *c)
{
    *c = StunConf{};
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < size) {
        const void *nl = memchr(text + start, '\n', size - start);
        const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - text) : size;
        lines.emplace_back(text + start, end - start);
        start = end + 1;
    }
    if (lines.size() > 14) {
        LOG(LOG_FAIL, MOD_STUN, "get stun.conf ERROR!\n");
        return -1;
    }
    for (size_t k = 0; k < lines.size(); ++k)
        store_line(c, static_cast<int>(k) + 1, lines[k]);
    return 0;
}

int read_stun_conf_file(StunConf *c)
{
    *c = StunConf{};
    const int fd = open(stun_conf_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG(LOG_FAIL, MOD_STUN, "File %s not exist\n", stun_conf_path);
        return -1;
    }
    char buf[4096];
    const size_t got = read_up_to(fd, buf, sizeof buf);
    close(fd);
    const int rc = parse_stun_conf(buf, got, c);
    explicit_bzero(buf, sizeof buf);
    return rc;
}

int get_stun_conf(StunConf *c)
{
    if (read_stun_conf_file(c) != 0)
        return -1;
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return 0;
    for_each_mirror(c, [h](const Mirror &m) {
        if (m.text != nullptr) {
            char value[256] = "";
            if (read_cfgdb(h, m.key, value, sizeof value, CDB_R_ZSTR | CDB_R_TRUNCZ) >= 0)
                (void)copy_field(m.text, 256, value);
        } else if (m.number != nullptr) {
            int value = 0;
            if (read_cfgdb(h, m.key, &value, 4, CDB_R_ZERO) >= 0)
                *m.number = value;
        } else {
            uint16_t value = 0;
            if (read_cfgdb(h, m.key, &value, 2, CDB_R_ZERO | CDB_R_UNUM) >= 0)
                *m.small = value;
        }
    });
    close_cfgdb(h);
    return 0;
}

int set_stun_conf(const StunConf *conf)
{
    if (write_stun_conf_file(conf) != 0)
        return -1;
    StunConf c = *conf;
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return -1;
    int rc = 0;
    for_each_mirror(&c, [h, &rc](const Mirror &m) {
        int w;
        if (m.text != nullptr)
            w = write_cfgdb(h, m.key, m.text, static_cast<int>(strnlen(m.text, 255) + 1), CDB_W_ZERO);
        else if (m.number != nullptr)
            w = write_cfgdb(h, m.key, m.number, 4, CDB_W_ZERO);
        else
            w = write_cfgdb(h, m.key, m.small, 2, CDB_W_ZERO);
        if (w < 0)
            rc = -1;
    });
    close_cfgdb(h);
    explicit_bzero(c.password, sizeof c.password);
    return rc;
}

int store_stun_binding(const char *address, uint16_t nat_detected)
{
    StunConf c;
    if (read_stun_conf_file(&c) != 0)
        return -1;
    (void)copy_field(c.udp_conn_req_addr, sizeof c.udp_conn_req_addr, address);
    c.nat_detected = nat_detected;
    int rc = write_stun_conf_file(&c);
    explicit_bzero(&c, sizeof c);
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return -1;
    if (write_cfgdb(h, CDBID_UDP_CONN_REQ_ADDR, address, static_cast<int>(strnlen(address, 255) + 1), CDB_W_ZERO) < 0 ||
        write_cfgdb(h, CDBID_NAT_DETECTED, &nat_detected, 2, CDB_W_ZERO) < 0)
        rc = -1;
    close_cfgdb(h);
    return rc;
}
