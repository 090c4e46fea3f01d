/* stun.conf: the STUN settings, 14 lines in the configuration directory. */
#ifndef QUILLON_CONNREQ_STUN_CONF_H
#define QUILLON_CONNREQ_STUN_CONF_H

#include <stdint.h>

struct StunConf {
    char udp_conn_req_addr[256]; /* public address "%s:%d" */
    int min_notify_interval;     /* seconds between two change reports */
    uint16_t enable;
    char server_address[256];    /* empty: the ACS's host */
    int server_port;             /* 0: the ACS URL's port */
    char username[256];
    char password[256];
    int keep_alive_max;          /* kept, not used by the client */
    int keep_alive_period;       /* seconds */
    uint16_t nat_detected;
    int max_attempts;            /* per request before giving up */
    int response_wait;           /* seconds */
    int first_backoff;           /* seconds, doubles */
    int local_port;
};

/* Fills *conf with the defaults. */
void default_stun_conf(StunConf *conf);

/* Writes the defaults to stun.conf (mode 0600) when it does not exist.
 * 0 or -1. */
[[nodiscard]] int init_stun_conf(void);

/* Writes conf to stun.conf (mode 0600). 0 or -1. */
[[nodiscard]] int write_stun_conf_file(const StunConf *conf);

#endif
