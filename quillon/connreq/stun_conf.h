/* stun.conf: the STUN settings, 14 lines in the configuration directory. */
#ifndef QUILLON_CONNREQ_STUN_CONF_H
#define QUILLON_CONNREQ_STUN_CONF_H

#include <stddef.h>
#include <stdint.h>
#include <string>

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

/* Database keys of the mirrored settings (the database wins on reading). */
#define CDBID_STUN_ENABLE 0x300040u         /* 2 bytes */
#define CDBID_STUN_USERNAME 0x300041u
#define CDBID_STUN_PASSWORD 0x300042u
#define CDBID_STUN_KEEP_ALIVE_MAX 0x300043u
#define CDBID_STUN_KEEP_ALIVE_PERIOD 0x300044u
#define CDBID_STUN_NOTIFY_LIMIT 0x300045u
#define CDBID_STUN_SERVER 0x300046u
#define CDBID_STUN_PORT 0x300047u
#define CDBID_NAT_DETECTED 0x300048u        /* 2 bytes */
#define CDBID_UDP_CONN_REQ_ADDR 0x300049u

/* Fills *conf with the defaults. */
void default_stun_conf(StunConf *conf);

/* Writes the defaults to stun.conf (mode 0600) when it does not exist.
 * 0 or -1. */
[[nodiscard]] int init_stun_conf(void);

/* The 14 lines of stun.conf for conf (a text is cut at a line break). */
std::string format_stun_conf(const StunConf *conf);

/* Writes conf to stun.conf (mode 0600). 0 or -1. */
[[nodiscard]] int write_stun_conf_file(const StunConf *conf);

/* Reads stun.conf (at most 4096 bytes, at most 14 lines), then takes every
 * mirrored value whose key exists from the database. 0 or -1. */
[[nodiscard]] int get_stun_conf(StunConf *conf);

/* Rewrites stun.conf and the mirrored keys. 0 or -1. */
[[nodiscard]] int set_stun_conf(const StunConf *conf);

/* Stores what the STUN client learns, the public address (line 1) and the
 * NAT state (line 10), in stun.conf and their two keys; the other lines
 * stay as the file has them and no other key is written, so a setting
 * changed meanwhile (a SetParameterValues of the STUN password, server or
 * enable) is kept. 0 or -1. */
[[nodiscard]] int store_stun_binding(const char *address, uint16_t nat_detected);

/* Reads only the file into *conf (no database). 0 or -1. */
[[nodiscard]] int read_stun_conf_file(StunConf *conf);

/* The lines of a stun.conf of size bytes into *conf (starting from zero):
 * 0, or -1 for more than 14 lines. */
[[nodiscard]] int parse_stun_conf(const char *text, size_t size, StunConf *conf);

#endif
