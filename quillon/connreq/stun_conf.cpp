// stun.conf.
#include "stun_conf.h"

#include <string>
#include <unistd.h>

#include "agent_conf.h"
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

int write_stun_conf_file(const StunConf *c)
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
    // The file holds the STUN password.
    if (write_private_file(stun_conf_path, out) != 0) {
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
