#include "auth.h"

#include "agent_conf.h"
#include "crypto.h"
#include "fixed_str.h"
#include "logger.h"
#include "random_bytes.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

DigestAuth digest_auth;
int auth_status;
uint16_t nonce_count;

namespace {

constexpr size_t kHexSize = 2 * MD5_DIGEST_SIZE + 1;

// Appends text to the NUL-terminated contents of out; false (and out
// unchanged) when it does not fit.
bool append(char *out, size_t size, const char *text)
{
    const size_t used = strnlen(out, size);
    const size_t n = strlen(text);
    if (used >= size || n >= size - used)
        return false;
    memcpy(out + used, text, n + 1);
    return true;
}

void md5_parts(Md5Context *ctx, std::initializer_list<const char *> parts)
{
    bool first = true;
    for (const char *p : parts) {
        if (!first)
            MD5Update(ctx, ":", 1);
        MD5Update(ctx, p, strlen(p));
        first = false;
    }
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool at_end(const char *p, const char *end)
{
    return (end != nullptr && p >= end) || *p == '\0' || *p == '\r' || *p == '\n';
}

void copy_range(char *out, size_t size, const char *begin, const char *end)
{
    size_t n = static_cast<size_t>(end - begin);
    if (n >= size)
        n = size - 1;
    memcpy(out, begin, n);
    out[n] = '\0';
}

} // namespace

void DigestCalcHA1(const char *algorithm, const char *username, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, char *ha1_hex)
{
    unsigned char ha1[MD5_DIGEST_SIZE];
    Md5Context ctx;
    MD5Init(&ctx);
    md5_parts(&ctx, {username, realm, password});
    MD5Final(ha1, &ctx);
    hex_lower(ha1, sizeof ha1, ha1_hex);
    // The session variant hashes the hex form of the first hash (RFC 2617
    // erratum 1649, RFC 7616; what servers verify). Servers spell the
    // algorithm "MD5-sess" or "md5-sess".
    if (strcasecmp(algorithm, "md5-sess") == 0) {
        MD5Init(&ctx);
        md5_parts(&ctx, {ha1_hex, nonce, cnonce});
        MD5Final(ha1, &ctx);
        hex_lower(ha1, sizeof ha1, ha1_hex);
    }
}

void DigestCalcResponse(const char *ha1_hex, const char *nonce, const char *nc, const char *cnonce, const char *qop,
                        const char *method, const char *uri, const char *entity_hex, char *response_hex)
{
    unsigned char digest[MD5_DIGEST_SIZE];
    char ha2_hex[kHexSize];
    Md5Context ctx;
    MD5Init(&ctx);
    md5_parts(&ctx, {method, uri});
    if (strcmp(qop, "auth-int") == 0) {
        MD5Update(&ctx, ":", 1);
        MD5Update(&ctx, entity_hex, 2 * MD5_DIGEST_SIZE);
    }
    MD5Final(digest, &ctx);
    hex_lower(digest, sizeof digest, ha2_hex);

    MD5Init(&ctx);
    if (qop[0] != '\0')
        md5_parts(&ctx, {ha1_hex, nonce, nc, cnonce, qop, ha2_hex});
    else
        md5_parts(&ctx, {ha1_hex, nonce, ha2_hex});
    MD5Final(digest, &ctx);
    hex_lower(digest, sizeof digest, response_hex);
}

int get_basic_auth_info(char *out, size_t size, const char *username, const char *password)
{
    char plain[DIGEST_USERNAME_SIZE + DIGEST_PASSWORD_SIZE];
    const int n = snprintf(plain, sizeof plain, "%s:%s", username, password);
    char encoded[4 * sizeof plain / 3 + 8];
    const bool ok = n >= 0 && static_cast<size_t>(n) < sizeof plain &&
                    Base64Enc(encoded, sizeof encoded, reinterpret_cast<const unsigned char *>(plain),
                              static_cast<size_t>(n)) >= 0;
    int written = ok ? snprintf(out, size, "Authorization: Basic %s", encoded) : -1;
    memset(plain, 0, sizeof plain);
    memset(encoded, 0, sizeof encoded);
    if (written < 0 || static_cast<size_t>(written) >= size) {
        if (size > 0)
            out[0] = '\0';
        LOG(LOG_FAIL, MOD_AUTH, "Basic authorization does not fit\n");
        return -1;
    }
    return 0;
}

int get_digest_auth_info(const DigestAuth *r, char *out, size_t size)
{
    char ha1[kHexSize];
    char response[kHexSize];
    // auth-int: the entity hash is not computed; zero bytes stand for it.
    static const char no_entity[2 * MD5_DIGEST_SIZE] = {};
    DigestCalcHA1(r->algorithm, r->username, r->realm, r->password, r->nonce, r->cnonce, ha1);
    DigestCalcResponse(ha1, r->nonce, r->nc, r->cnonce, r->qop, r->method, r->uri, no_entity, response);
    memset(ha1, 0, sizeof ha1);
    // RFC 2617 3.2.2: opaque is returned only when the server sent one;
    // servers that track clients by it refuse an empty one.
    const bool opaque = r->opaque[0] != '\0';
    const int n = snprintf(out, size,
                           "Authorization: Digest username=\"%s\", realm=\"%s\", qop=\"%s\", algorithm=\"%s\", "
                           "uri=\"%s\", nonce=\"%s\", nc=%s, cnonce=\"%s\", response=\"%s\"%s%s%s",
                           r->username, r->realm, r->qop, r->algorithm, r->uri, r->nonce, r->nc, r->cnonce, response,
                           opaque ? ", opaque=\"" : "", r->opaque, opaque ? "\"" : "");
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0)
            out[0] = '\0';
        LOG(LOG_FAIL, MOD_AUTH, "Digest authorization does not fit\n");
        return -1;
    }
    return 0;
}

int gen_auth_info(char *out, size_t size)
{
    if (auth_status != AUTH_BASIC && auth_status != AUTH_DIGEST)
        return -1;
    AgentConf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(LOG_FAIL, MOD_AUTH, "Invoke get_agent_conf failed.\n");
        return -1;
    }
    char header[AUTH_HEADER_SIZE];
    int rc;
    if (auth_status == AUTH_BASIC) {
        rc = get_basic_auth_info(header, sizeof header, conf.acs_username, conf.acs_password);
    } else {
        copy_field(digest_auth.username, sizeof digest_auth.username, conf.acs_username);
        copy_field(digest_auth.password, sizeof digest_auth.password, conf.acs_password);
        copy_field(digest_auth.algorithm, sizeof digest_auth.algorithm, "MD5");
        ++nonce_count;
        snprintf(digest_auth.nc, sizeof digest_auth.nc, "%08x", static_cast<unsigned>(nonce_count));
        rc = get_digest_auth_info(&digest_auth, header, sizeof header);
        LOG(LOG_TRACE, MOD_AUTH, "Digest answer for user %s, nc=%s\n", digest_auth.username, digest_auth.nc);
    }
    memset(conf.acs_password, 0, sizeof conf.acs_password);
    memset(conf.conn_req_password, 0, sizeof conf.conn_req_password);
    if (rc == 0 && !append(out, size, header))
        rc = -1;
    memset(header, 0, sizeof header);
    return rc;
}

const char *next_auth_param(const char *p, const char *end, char *name, size_t name_size, char *value,
                            size_t value_size, bool *quoted)
{
    name[0] = '\0';
    value[0] = '\0';
    *quoted = false;
    while (!at_end(p, end) && (is_blank(*p) || *p == ','))
        ++p;
    if (at_end(p, end))
        return nullptr;
    const char *name_begin = p;
    while (!at_end(p, end) && *p != '=' && *p != ',' && !is_blank(*p))
        ++p;
    copy_range(name, name_size, name_begin, p);
    while (!at_end(p, end) && is_blank(*p))
        ++p;
    if (at_end(p, end) || *p != '=')
        return p; // a bare word without value
    ++p;
    while (!at_end(p, end) && is_blank(*p))
        ++p;
    const char *value_begin = p;
    if (!at_end(p, end) && *p == '"') {
        *quoted = true;
        value_begin = ++p;
        while (!at_end(p, end) && *p != '"')
            ++p;
        copy_range(value, value_size, value_begin, p);
        if (!at_end(p, end))
            ++p;
        while (!at_end(p, end) && *p != ',')
            ++p;
        return p;
    }
    while (!at_end(p, end) && *p != ',')
        ++p;
    const char *value_end = p;
    while (value_end > value_begin && is_blank(value_end[-1]))
        --value_end;
    copy_range(value, value_size, value_begin, value_end);
    return p;
}

void choose_qop(char *qop, size_t size)
{
    if (strchr(qop, ',') == nullptr)
        return;
    const char *first_begin = nullptr;
    const char *first_end = nullptr;
    for (const char *p = qop; *p != '\0';) {
        while (*p == ',' || is_blank(*p))
            ++p;
        const char *begin = p;
        while (*p != '\0' && *p != ',' && !is_blank(*p))
            ++p;
        if (p == begin)
            continue;
        if (static_cast<size_t>(p - begin) == 4 && strncasecmp(begin, "auth", 4) == 0) {
            copy_field(qop, size, "auth");
            return;
        }
        if (first_begin == nullptr) {
            first_begin = begin;
            first_end = p;
        }
    }
    if (first_begin != nullptr)
        memmove(qop, first_begin, static_cast<size_t>(first_end - first_begin));
    qop[first_begin != nullptr ? first_end - first_begin : 0] = '\0';
}

int get_file_ser_path(const char *url, char *out, size_t size)
{
    const char *rest = strstr(url, "http://");
    if (rest != nullptr) {
        rest += strlen("http://");
    } else if ((rest = strstr(url, "https://")) != nullptr) {
        rest += strlen("https://");
    } else {
        return -1;
    }
    const char *path = strchr(rest, '/');
    return copy_field(out, size, path != nullptr ? path : "/");
}

int make_cnonce(char *out, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    unsigned char r[DIGEST_CNONCE_DIGITS / 2];
    if (size > 0)
        out[0] = '\0';
    if (size <= DIGEST_CNONCE_DIGITS || fill_random(r, sizeof r) != 0)
        return -1;
    for (size_t i = 0; i < sizeof r; ++i) {
        out[2 * i] = digits[r[i] >> 4];
        out[2 * i + 1] = digits[r[i] & 0x0f];
    }
    out[DIGEST_CNONCE_DIGITS] = '\0';
    return 0;
}

int get_digest_param_value(const char *challenge, DigestAuth *record, const char *url, const char *username,
                           const char *password)
{
    memset(record, 0, sizeof *record);
    char name[32];
    char value[1024];
    bool quoted;
    for (const char *p = challenge; p != nullptr;) {
        p = next_auth_param(p, nullptr, name, sizeof name, value, sizeof value, &quoted);
        if (p == nullptr)
            break;
        if (strcmp(name, "realm") == 0 && record->realm[0] == '\0') {
            copy_field(record->realm, sizeof record->realm, value);
        } else if (strcmp(name, "nonce") == 0 && record->nonce[0] == '\0') {
            copy_field(record->nonce, sizeof record->nonce, value);
        } else if (strcmp(name, "algorithm") == 0 && record->algorithm[0] == '\0') {
            copy_field(record->algorithm, sizeof record->algorithm, value);
        } else if (strcmp(name, "qop") == 0 && record->qop[0] == '\0') {
            choose_qop(value, sizeof value);
            copy_field(record->qop, sizeof record->qop, value);
        } else if (strcmp(name, "opaque") == 0 && record->opaque[0] == '\0') {
            // RFC 2617 3.2.2: the opaque value must be returned unchanged.
            copy_field(record->opaque, sizeof record->opaque, value);
        }
    }
    if (make_cnonce(record->cnonce, sizeof record->cnonce) != 0) {
        LOG(LOG_FAIL, MOD_AUTH, "No random bytes for a client nonce.\n");
        return -1;
    }
    copy_field(record->username, sizeof record->username, username);
    if (password == nullptr || password[0] == '\0') {
        LOG(LOG_FAIL, MOD_AUTH, "Password is empty\n");
        return -1;
    }
    copy_field(record->password, sizeof record->password, password);
    copy_field(record->nc, sizeof record->nc, "00000001");
    copy_field(record->method, sizeof record->method, "GET");
    if (get_file_ser_path(url, record->uri, sizeof record->uri) != 0) {
        LOG(LOG_FAIL, MOD_AUTH, "Can't get URI in url in download method.\n");
        return -1;
    }
    return 0;
}

int get_auth_info(const char *response, char *out, size_t size, const char *url, const char *username,
                  const char *password)
{
    if (size > 0)
        out[0] = '\0';
    const char *line = strstr(response, "WWW-Authenticate");
    if (line == nullptr) {
        LOG(LOG_FAIL, MOD_AUTH, "WWW-Authenticate: can't find WWW-Authenticate\n");
        return -1;
    }
    // The first blank-separated word is the header name, the second the
    // scheme; the rest of the line is the challenge.
    const char *p = line;
    while (*p != '\0' && *p != '\r' && *p != '\n' && !is_blank(*p))
        ++p;
    while (is_blank(*p))
        ++p;
    const char *scheme = p;
    while (*p != '\0' && *p != '\r' && *p != '\n' && !is_blank(*p))
        ++p;
    const size_t scheme_len = static_cast<size_t>(p - scheme);
    if (scheme_len == 5 && strncmp(scheme, "Basic", 5) == 0)
        return -2;
    if (scheme_len != 6 || strncmp(scheme, "Digest", 6) != 0)
        return 0;
    DigestAuth record;
    int rc = get_digest_param_value(p, &record, url, username, password);
    if (rc == 0)
        rc = get_digest_auth_info(&record, out, size);
    memset(&record, 0, sizeof record);
    return rc;
}
