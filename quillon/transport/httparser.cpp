#include "httparser.h"

#include "auth.h"
#include "cfgdb.h"
#include "comm.h"
#include "fixed_str.h"
#include "logger.h"
#include "qbuf.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

SessionCookie session_cookie_array[COOKIE_MAX_NUM];
int16_t have_cookie_flag;
int16_t set_cookie;
uint16_t cookie_version;
int16_t cookie_discard_flag;
int disconnected_by_acs;

namespace {

bool is_line_end(char c)
{
    return c == '\0' || c == '\r' || c == '\n';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

const char *line_end(const char *p)
{
    while (!is_line_end(*p))
        ++p;
    return p;
}

// The start of the line after the line end at e (CR LF, LF or CR).
const char *next_line(const char *e)
{
    if (e[0] == '\r' && e[1] == '\n')
        return e + 2;
    return *e != '\0' ? e + 1 : e;
}

bool starts_with_nocase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The first header line (after the status line) that begins with prefix,
// searched up to the empty line that ends the header block.
const char *find_header(const char *headers, const char *prefix)
{
    for (const char *l = headers; !is_line_end(*l); l = next_line(line_end(l))) {
        if (starts_with(l, prefix))
            return l;
    }
    return nullptr;
}

// Decimal value after a header name, read like atol but clamped.
long long header_number(const char *p)
{
    while (is_blank(*p))
        ++p;
    errno = 0;
    const long long n = strtoll(p, nullptr, 10);
    return errno == ERANGE ? (n < 0 ? LLONG_MIN : LLONG_MAX) : n;
}

// Whether the word at p is exactly word (followed by a blank or the end).
bool is_word(const char *p, const char *word)
{
    const size_t n = strlen(word);
    return strncmp(p, word, n) == 0 && (is_blank(p[n]) || is_line_end(p[n]));
}

// The challenge of a WWW-Authenticate line from the ACS: the scheme, and
// for Digest the quoted parameters and the agent's own values.
int read_acs_challenge(const char *line)
{
    const char *p = line + strlen("WWW-Authenticate:");
    const char *end = line_end(p);
    memset(&digest_auth, 0, sizeof digest_auth);
    while (is_blank(*p))
        ++p;
    if (is_word(p, "Basic")) {
        auth_status = AUTH_BASIC;
        return STATUS_NEED_AUTH;
    }
    if (!is_word(p, "Digest")) {
        LOG(LOG_FAIL, MOD_AUTH, "unsupported authentication scheme\n");
        return PARSER_ERROR;
    }
    auth_status = AUTH_DIGEST;
    p += strlen("Digest");
    char name[16];
    char value[1024];
    bool quoted;
    while ((p = next_auth_param(p, end, name, sizeof name, value, sizeof value, &quoted)) != nullptr) {
        if (!quoted)
            continue;
        if (strcmp(name, "realm") == 0) {
            copy_field(digest_auth.realm, sizeof digest_auth.realm, value);
        } else if (strcmp(name, "qop") == 0) {
            choose_qop(value, sizeof value);
            copy_field(digest_auth.qop, sizeof digest_auth.qop, value);
        } else if (strcmp(name, "nonce") == 0) {
            copy_field(digest_auth.nonce, sizeof digest_auth.nonce, value);
        } else if (strcmp(name, "algorithm") == 0) {
            copy_field(digest_auth.algorithm, sizeof digest_auth.algorithm, value);
        } else if (strcmp(name, "opaque") == 0) {
            copy_field(digest_auth.opaque, sizeof digest_auth.opaque, value);
        }
    }
    // A fresh client nonce for every challenge; nc counts the answers to
    // this server nonce.
    if (make_cnonce(digest_auth.cnonce, sizeof digest_auth.cnonce) != 0) {
        LOG(LOG_FAIL, MOD_AUTH, "No random bytes for a client nonce.\n");
        return PARSER_ERROR;
    }
    nonce_count = 0;
    copy_field(digest_auth.nc, sizeof digest_auth.nc, "00000001");
    copy_field(digest_auth.method, sizeof digest_auth.method, "POST");
    copy_field(digest_auth.uri, sizeof digest_auth.uri, acs_path);
    return STATUS_NEED_AUTH;
}

// The redirect address of a Location line: what follows "http://", host
// (an IPv6 literal with its brackets), optional port and path, up to the
// line end or a blank. The path, then the port are dropped when the whole
// does not fit the key; a host that does not fit alone is refused, as a cut
// host name leads nowhere, and so is a "[" without its "]".
bool redirect_address(const char *line, char *out, size_t size)
{
    const char *rest = strstr(line, "http://");
    if (rest == nullptr)
        return false;
    rest += strlen("http://");
    const char *end = rest;
    while (!is_line_end(*end) && !is_blank(*end))
        ++end;
    const char *host_end = rest;
    if (*rest == '[') {
        while (host_end < end && *host_end != ']' && *host_end != '/')
            ++host_end;
        if (host_end == end || *host_end != ']')
            return false;
        ++host_end;
    }
    while (host_end < end && *host_end != ':' && *host_end != '/')
        ++host_end;
    const char *port_end = host_end;
    while (port_end < end && *port_end != '/')
        ++port_end;
    if (host_end == rest)
        return false;
    for (const char *cut : {end, port_end, host_end}) {
        const size_t n = static_cast<size_t>(cut - rest);
        if (n < size) {
            memcpy(out, rest, n);
            out[n] = '\0';
            return true;
        }
    }
    return false;
}

int store_redirect(const char *headers)
{
    const char *line = find_header(headers, "Location:");
    if (line == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "redirect without Location\n");
        return PARSER_ERROR;
    }
    char address[REDIRECT_ADDR_SIZE];
    if (!redirect_address(line, address, sizeof address)) {
        LOG(LOG_FAIL, MOD_SESSION, "unusable redirect Location (no http:// host, or a host longer than %zu "
                                   "characters)\n", sizeof address - 1);
        return PARSER_ERROR;
    }
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0) {
        LOG(LOG_FAIL, MOD_SESSION, "open_cfgdb failed: %d\n", h);
        return PARSER_ERROR;
    }
    const int flag = 1;
    const bool ok =
        write_cfgdb(h, CDBID_REDIRECT_ADDR, address, static_cast<int>(strlen(address) + 1), CDB_W_ZERO) >= 0 &&
        write_cfgdb(h, CDBID_REDIRECT_FLAG, &flag, sizeof flag, CDB_W_ZERO) >= 0;
    close_cfgdb(h);
    if (!ok) {
        LOG(LOG_FAIL, MOD_SESSION, "redirect keys not written\n");
        return PARSER_ERROR;
    }
    LOG(LOG_NOTICE, MOD_SESSION, "redirected to %s\n", address);
    return STATUS_NEED_REDIRECTD;
}

// The header lines of a 200 response, in order.
int parse_ok_headers(const char *text, const char *headers)
{
    const size_t text_len = strlen(text);
    const char *block_end = nullptr; // first CR LF CR LF at or after the line
    char line[HTTP_LINE_SIZE];
    for (const char *l = headers;; l = next_line(line_end(l))) {
        if (*l == '\0') {
            LOG(LOG_FAIL, MOD_SESSION, "header block without end\n");
            return PARSER_ERROR;
        }
        if (*l == '\r' || *l == '\n')
            return STATUS_OK;
        get_line(line, sizeof line, l);
        if (starts_with_nocase(line, "Content-Type:")) {
            if (strstr(line, "text/xml") == nullptr && strstr(line, "text/html") == nullptr &&
                strstr(line, "text/plain") == nullptr)
                return CONTENT_NOT_SUPPORT;
        } else if (starts_with_nocase(line, "Content-Length:")) {
            const long long n = header_number(line + strlen("Content-Length:"));
            if (n == 0)
                return STATUS_NO_CONTENT;
            if (n < 0) {
                LOG(LOG_FAIL, MOD_SESSION, "negative Content-Length\n");
                return FORMAT_ERROR;
            }
            if (block_end == nullptr || block_end < l)
                block_end = strstr(l, "\r\n\r\n");
            if (block_end == nullptr)
                return FORMAT_ERROR;
            const size_t head_len = static_cast<size_t>(block_end - text) + 4;
            // One message must fit one pool buffer.
            if (static_cast<unsigned long long>(n) > QBUF_DATA_SIZE - 1 - head_len) {
                LOG(LOG_FAIL, MOD_SESSION, "Content-Length %lld exceeds the buffer\n", n);
                return FORMAT_ERROR;
            }
            if (text_len - head_len < static_cast<size_t>(n))
                return DATA_NOT_FULL;
        } else if (starts_with_nocase(line, "Set-Cookie2:")) {
            have_cookie_flag = 1;
            set_cookie = 0;
            if (parse_cookie(line + strlen("Set-Cookie2:"), COOKIE_KIND_SET_COOKIE2) != COOKIE_OK)
                return STATUS_OK;
        } else if (starts_with_nocase(line, "Set-Cookie:")) {
            have_cookie_flag = 1;
            // A line cut to the buffer lost its end: refuse it whole.
            if (static_cast<size_t>(line_end(l) - l) >= sizeof line - 1 ||
                parse_cookie(line + strlen("Set-Cookie:"), COOKIE_KIND_SET_COOKIE) != COOKIE_OK)
                return FORMAT_ERROR;
            set_cookie = 1;
        } else if (starts_with_nocase(line, "Connection: close")) {
            disconnected_by_acs = 1;
        }
    }
}

bool cookie_name_reserved(const char *name)
{
    static const char *const reserved[] = {"Comment", "CommentURL", "Discard", "Domain",  "Max-Age",
                                           "Path",    "Port",       "Secure",  "Version", "expires"};
    for (const char *r : reserved) {
        if (starts_with_nocase(name, r))
            return true;
    }
    return false;
}

// Drops blanks at both ends of text, in place.
char *trim_blanks(char *text)
{
    while (is_blank(*text))
        ++text;
    size_t n = strlen(text);
    while (n > 0 && is_blank(text[n - 1]))
        text[--n] = '\0';
    return text;
}

// One cookie: name=value and its ";"-separated attributes. The text is
// changed in place (split at its separators).
//
// Set-Cookie (lenient, the forms RFC 6265 allows): the attributes are
// optional, blanks around name and value are dropped, empty and unknown
// attributes (HttpOnly, SameSite, ...) are ignored. Set-Cookie2: at least
// one attribute, and an unknown one refuses the cookie.
int get_set_cookie2(char *text, bool lenient)
{
    char *eq = strchr(text, '=');
    char *semi = eq != nullptr ? strchr(eq + 1, ';') : nullptr;
    // The name=value pair ends at the first ";": an "=" after it belongs to
    // an attribute.
    if (lenient && (semi = strchr(text, ';')) != nullptr && (eq == nullptr || eq > semi))
        eq = nullptr;
    if (eq == nullptr || (semi == nullptr && !lenient))
        return COOKIE_ERROR;
    *eq = '\0';
    if (semi != nullptr)
        *semi = '\0';
    const char *name = lenient ? trim_blanks(text) : text;
    const char *value = lenient ? trim_blanks(eq + 1) : eq + 1;
    if (name[0] == '\0' || cookie_name_reserved(name)) {
        LOG(LOG_FAIL, MOD_SESSION, "doesn't have cookie name!\n");
        return COOKIE_ERROR;
    }
    const char *path = "";
    const char *domain = "";
    const char *port = "";
    for (char *attr = semi != nullptr ? semi + 1 : nullptr; attr != nullptr;) {
        char *next = strchr(attr, ';');
        if (next != nullptr)
            *next++ = '\0';
        if (lenient)
            attr = trim_blanks(attr);
        if (starts_with_nocase(attr, "Version=")) {
            const char *v = attr + strlen("Version=");
            if (*v == '"')
                ++v;
            cookie_version = static_cast<uint16_t>(strtoul(v, nullptr, 10));
        } else if (starts_with_nocase(attr, "Domain=")) {
            if (domain[0] == '\0')
                domain = attr + strlen("Domain=");
        } else if (starts_with_nocase(attr, "Path=")) {
            if (path[0] == '\0')
                path = attr + strlen("Path=");
        } else if (starts_with_nocase(attr, "Port=")) {
            if (port[0] == '\0')
                port = attr + strlen("Port=");
        } else if (starts_with_nocase(attr, "Discard")) {
            cookie_discard_flag = 1;
        } else if (!lenient && !starts_with_nocase(attr, "Comment") && !starts_with_nocase(attr, "Max-Age") &&
                   !starts_with_nocase(attr, "Secure") && !starts_with_nocase(attr, "expires")) {
            LOG(LOG_FAIL, MOD_SESSION, "Set-cookie/Set-cookie2 format error!\n");
            return COOKIE_ERROR;
        }
        attr = next;
    }

    // Compare as stored, so that a name or domain longer than its field
    // still finds its entry.
    SessionCookie c{};
    copy_field(c.name, sizeof c.name, name);
    copy_field(c.value, sizeof c.value, value);
    copy_field(c.path, sizeof c.path, path);
    copy_field(c.domain, sizeof c.domain, domain);
    copy_field(c.port, sizeof c.port, port);
    SessionCookie *slot = nullptr;
    for (SessionCookie &e : session_cookie_array) {
        if (e.name[0] != '\0' && strcmp(e.name, c.name) == 0 && strcmp(e.domain, c.domain) == 0 &&
            strcasecmp(e.path, c.path) == 0) {
            slot = &e;
            break;
        }
    }
    for (SessionCookie &e : session_cookie_array) {
        if (slot == nullptr && e.name[0] == '\0')
            slot = &e;
    }
    if (slot == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "MAX COOKIE NUM is overflow\n");
        return COOKIE_ERROR;
    }
    *slot = c;
    return COOKIE_OK;
}

} // namespace

size_t get_line(char *out, size_t size, const char *text)
{
    if (size == 0)
        return 0;
    size_t n = 0;
    while (n + 1 < size && !is_line_end(text[n])) {
        out[n] = text[n];
        ++n;
    }
    out[n] = '\0';
    return n;
}

int parse_cookie(const char *value, int kind)
{
    if (kind != COOKIE_KIND_SET_COOKIE && kind != COOKIE_KIND_SET_COOKIE2) {
        LOG(LOG_FAIL, MOD_SESSION, "parase cookie error!\n");
        return COOKIE_ERROR;
    }
    const bool lenient = kind == COOKIE_KIND_SET_COOKIE;
    const size_t len = strlen(value);
    const char last = len > 0 ? value[len - 1] : '\0';
    if (!lenient && !(isalnum(static_cast<unsigned char>(last)) || last == '"' || last == '/')) {
        LOG(LOG_FAIL, MOD_SESSION, "Set-cookie/Set-cookie2 Format error!\n");
        return COOKIE_ERROR;
    }
    // Copy without the blanks at the start of each ";" segment. A value
    // longer than one response line is refused: its cut rest may have held
    // anything.
    char copy[HTTP_LINE_SIZE];
    if (len >= sizeof copy) {
        LOG(LOG_FAIL, MOD_SESSION, "Set-cookie/Set-cookie2 Format error!\n");
        return COOKIE_ERROR;
    }
    size_t o = 0;
    bool segment_start = true;
    for (const char *p = value; *p != '\0' && o + 1 < sizeof copy; ++p) {
        if (segment_start && is_blank(*p))
            continue;
        segment_start = *p == ';';
        copy[o++] = *p;
    }
    copy[o] = '\0';

    if (lenient)
        return get_set_cookie2(copy, true);
    // Set-Cookie2: cookies separated by commas outside double quotes.
    char *cookie = copy;
    bool in_quotes = false;
    for (char *p = copy;; ++p) {
        if (*p == '"')
            in_quotes = !in_quotes;
        if (*p != '\0' && (*p != ',' || in_quotes))
            continue;
        const bool last_cookie = *p == '\0';
        *p = '\0';
        while (is_blank(*cookie))
            ++cookie;
        if (get_set_cookie2(cookie, false) != COOKIE_OK)
            return COOKIE_ERROR;
        if (last_cookie)
            return COOKIE_OK;
        cookie = p + 1;
    }
}

bool response_closes_connection(const char *text)
{
    const char *headers = next_line(line_end(text));
    for (const char *l = headers; !is_line_end(*l); l = next_line(line_end(l))) {
        if (!starts_with_nocase(l, "Connection:"))
            continue;
        char line[HTTP_LINE_SIZE];
        get_line(line, sizeof line, l);
        for (char *c = line; *c != '\0'; ++c)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
        if (strstr(line + strlen("connection:"), "close") != nullptr)
            return true;
    }
    return false;
}

bool response_incomplete(const char *text)
{
    const char *block_end = strstr(text, "\r\n\r\n");
    if (block_end == nullptr)
        return true;
    const char *headers = next_line(line_end(text));
    for (const char *l = headers; l < block_end; l = next_line(line_end(l))) {
        if (starts_with_nocase(l, "Content-Length:")) {
            const long long n = header_number(l + strlen("Content-Length:"));
            return n > 0 && strlen(block_end + 4) < static_cast<unsigned long long>(n);
        }
    }
    return false;
}

void clear_session_cookies(void)
{
    // Only entries ever written are cleared: the pages of the table stay
    // untouched (and not resident) in sessions without cookies.
    static const SessionCookie kUnused{};
    for (SessionCookie &e : session_cookie_array)
        if (memcmp(&e, &kUnused, sizeof e) != 0)
            e = kUnused;
    have_cookie_flag = 0;
    set_cookie = 0;
    cookie_version = 0;
    cookie_discard_flag = 0;
}

int parse_http_header(const char *text)
{
    char line[HTTP_LINE_SIZE];
    get_line(line, sizeof line, text);
    char version[16];
    char code[16];
    char reason[16];
    if (sscanf(line, "%15s %15s %15s", version, code, reason) != 3) {
        LOG(LOG_FAIL, MOD_SESSION, "bad status line\n");
        return PARSER_ERROR;
    }
    const char *eol = line_end(text);
    if (*eol == '\0') {
        LOG(LOG_FAIL, MOD_SESSION, "status line without end\n");
        return PARSER_ERROR;
    }
    const char *headers = next_line(eol);
    const long long status = header_number(code);
    LOG(LOG_TRACE, MOD_SESSION, "HTTP status %lld\n", status);
    switch (status) {
    case 200:
        return parse_ok_headers(text, headers);
    case 204:
        return STATUS_NO_CONTENT;
    case 302:
    case 307:
        return store_redirect(headers);
    case 400:
        (void)post_retry();
        return STATUS_NOT_HANDLED;
    case 401: {
        disconnected_by_acs = 0;
        const char *challenge = find_header(headers, "WWW-Authenticate:");
        if (challenge == nullptr) {
            LOG(LOG_FAIL, MOD_AUTH, "401 without WWW-Authenticate\n");
            return PARSER_ERROR;
        }
        return read_acs_challenge(challenge);
    }
    case 301:
        return PARSER_ERROR;
    default:
        return STATUS_NOT_HANDLED;
    }
}
