// UDP connection requests.
#include "udp.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "agent_conf.h"
#include "crypto.h"
#include "event_list.h"
#include "fixed_str.h"
#include "global_res.h"
#include "hex.h"
#include "logger.h"

// Used by the p_stun thread only (tests drive the checks on their own
// thread with no STUN client running).
char udp_last_ts[20];
long long udp_last_id;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies [from, to) into field (size bytes); false when it does not fit.
bool take_value(const char *from, const char *to, char *field, size_t size)
{
    const size_t n = static_cast<size_t>(to - from);
    if (n >= size)
        return false;
    memcpy(field, from, n);
    field[n] = '\0';
    return true;
}

} // namespace

int check_http_header(const char *first_line, char *path, size_t path_size)
{
    const char *p = first_line;
    while (is_blank(*p))
        ++p;
    const char *method = p;
    while (*p != '\0' && !is_blank(*p))
        ++p;
    if (p - method != 3 || strncmp(method, "GET", 3) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "NOT GET request.\n");
        return -1;
    }
    while (is_blank(*p))
        ++p;
    const char *start = p;
    while (*p != '\0' && !is_blank(*p))
        ++p;
    const size_t n = static_cast<size_t>(p - start);
    if (n >= UDP_PATH_MAX || n >= path_size) {
        LOG(LOG_FAIL, MOD_STUN, "path is too longer!\n");
        return -1;
    }
    memcpy(path, start, n);
    path[n] = '\0';
    return 0;
}

int paser_oui_path(const char *path, UdpReq *req, char *signed_text, size_t size)
{
    *req = UdpReq{};
    struct {
        const char *marker;
        char *field;
        size_t size;
    } const parts[] = {
        {"?ts=", req->ts, sizeof req->ts}, {"&id=", req->id, sizeof req->id}, {"&un=", req->un, sizeof req->un},
        {"&cn=", req->cn, sizeof req->cn}, {"&sig=", req->sig, sizeof req->sig},
    };
    const size_t count = sizeof parts / sizeof parts[0];
    const char *at = path;
    const char *starts[count];
    for (size_t i = 0; i < count; ++i) {
        const char *m = strstr(at, parts[i].marker);
        if (m == nullptr)
            return -1;
        starts[i] = m + strlen(parts[i].marker);
        at = starts[i];
    }
    for (size_t i = 0; i < count; ++i) {
        const char *end = i + 1 < count ? starts[i + 1] - strlen(parts[i + 1].marker) : starts[i] + strlen(starts[i]);
        if (!take_value(starts[i], end, parts[i].field, parts[i].size))
            return -1;
    }
    const std::string text = std::string(req->ts) + req->id + req->un + req->cn;
    if (text.size() >= size)
        return -1;
    memcpy(signed_text, text.c_str(), text.size() + 1);
    return 0;
}

int check_sig_digest(const unsigned char hmac20[20], const char *sig)
{
    if (strnlen(sig, 41) != 40)
        return -1;
    unsigned char diff = 0;
    for (int i = 0; i < 20; ++i) {
        const int hi = hex_digit(sig[2 * i]);
        const int lo = hex_digit(sig[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        diff |= static_cast<unsigned char>((hi << 4 | lo) ^ hmac20[i]);
    }
    return diff == 0 ? 0 : -1;
}

long long canonical_decimal(const char *text, int max_digits)
{
    if (!all_digits(text) || (text[0] == '0' && text[1] != '\0'))
        return -1;
    long long v = 0;
    int n = 0;
    for (; *text != '\0'; ++text) {
        if (++n > max_digits)
            return -1;
        v = v * 10 + (*text - '0');
    }
    return v;
}

int ts_not_older(const char *ts, const char *last)
{
    // Canonical decimals: the longer one is the larger.
    const size_t a = strlen(ts);
    const size_t b = strlen(last);
    if (a != b)
        return a > b ? 1 : 0;
    return strcmp(ts, last) >= 0 ? 1 : 0;
}

int accept_udp_request(const char *message, size_t length, const char *username, const char *password)
{
    char line[UDP_LINE_MAX + 1];
    size_t n = 0;
    while (n < length && n < UDP_LINE_MAX && message[n] != '\r' && message[n] != '\n' && message[n] != '\0')
        ++n;
    memcpy(line, message, n);
    line[n] = '\0';
    if (n == 0) {
        LOG(LOG_FAIL, MOD_STUN, "get http packet first line fail!\n");
        return -1;
    }
    char path[UDP_PATH_MAX];
    if (check_http_header(line, path, sizeof path) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Paser http fail!\n");
        return -1;
    }
    UdpReq req;
    char signed_text[sizeof req.ts + sizeof req.id + sizeof req.un + sizeof req.cn];
    if (paser_oui_path(path, &req, signed_text, sizeof signed_text) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Paser path fail!\n");
        return -1;
    }
    if (canonical_decimal(req.ts, UDP_TS_DIGITS) < 0) {
        LOG(LOG_FAIL, MOD_STUN, "Timestamp is not a decimal of at most %d digits without leading zero!\n",
            UDP_TS_DIGITS);
        return -1;
    }
    if (ts_not_older(req.ts, udp_last_ts) == 0) {
        LOG(LOG_FAIL, MOD_STUN, "Timestamp is not greater than old Timestamp!\n");
        return -1;
    }
    if (!all_digits(req.id)) {
        LOG(LOG_FAIL, MOD_STUN, "Message is not conist of digit!\n");
        return -1;
    }
    const long long id = canonical_decimal(req.id, UDP_ID_DIGITS);
    if (id < 0 || id > UDP_ID_MAX) {
        LOG(LOG_FAIL, MOD_STUN, "Message ID is not a decimal up to %lld without leading zero!\n", UDP_ID_MAX);
        return -1;
    }
    if (id == udp_last_id) {
        LOG(LOG_FAIL, MOD_STUN, "Message ID is equal to the recently recevied Message ID!\n");
        return -1;
    }
    if (strcmp(req.un, username) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "check UDP CON REQ name is fail!\n");
        return -1;
    }
    unsigned char mac[SHA1_DIGEST_SIZE];
    hmac_sha1(signed_text, strlen(signed_text), password, strlen(password), mac);
    const int sig_rc = check_sig_digest(mac, req.sig);
    explicit_bzero(mac, sizeof mac);
    if (sig_rc != 0) {
        LOG(LOG_FAIL, MOD_STUN, "check HMAC-SHM1 fail!\n");
        return -1;
    }
    copy_field(udp_last_ts, sizeof udp_last_ts, req.ts);
    udp_last_id = id;
    return 0;
}

int check_udp_request(const char *message, size_t length)
{
    AgentConf conf{};
    if (get_agent_conf(&conf) != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Invoke get_agent_conf failed.\n");
        explicit_bzero(&conf, sizeof conf);
        return -1;
    }
    const int rc = accept_udp_request(message, length, conf.conn_req_username, conf.conn_req_password);
    explicit_bzero(&conf, sizeof conf);
    if (rc != 0)
        return -1;
    if (add_event("6 CONNECTION REQUEST", "") != 0) {
        LOG(LOG_FAIL, MOD_STUN, "Add CONNECTION REQUEST node in event_list failed\n");
        return -1;
    }
    LOG(LOG_TRACE, MOD_STUN, "UDP connection request accepted, post SEM_INFORM\n");
    sem_post(&SEM_INFORM);
    return 0;
}
