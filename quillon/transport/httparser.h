/* Classification of the ACS's HTTP responses: the status line and header
 * lines of one received message decide what the session handler does with
 * it. Records the session's cookies, the authentication challenge and a
 * redirect on the way. The SOAP body is not read here.
 */
#ifndef QUILLON_TRANSPORT_HTTPARSER_H
#define QUILLON_TRANSPORT_HTTPARSER_H

#include <stddef.h>
#include <stdint.h>

/* Results of parse_http_header. */
enum : int {
    STATUS_OK = 0,             /* a 200 whose header block was read to its end */
    STATUS_NEED_AUTH = 1,      /* a 401 with a Basic or Digest challenge */
    STATUS_NEED_REDIRECTD = 2, /* a 302 or 307 with a Location header */
    STATUS_NO_CONTENT = 3,     /* a 204, or a 200 with Content-Length 0 */
    CONTENT_NOT_SUPPORT = 4,   /* a 200 whose Content-Type is not a text type */
    STATUS_NOT_HANDLED = 6,    /* a 400, or any other status */
    FORMAT_ERROR = 7,          /* a body that cannot be delimited, a bad Set-Cookie */
    DATA_NOT_FULL = 8,         /* a 200 whose body is shorter than its Content-Length */
    PARSER_ERROR = 9,          /* anything else that cannot be read */
};

/* Results of parse_cookie. */
#define COOKIE_OK 0
#define COOKIE_ERROR 7

/* Kinds of parse_cookie. */
#define COOKIE_KIND_SET_COOKIE 11
#define COOKIE_KIND_SET_COOKIE2 12

/* One response line, with the NUL. */
#define HTTP_LINE_SIZE 512

#define COOKIE_MAX_NUM 20
#define COOKIE_NAME_SIZE 64
#define COOKIE_VALUE_SIZE 64
#define COOKIE_PATH_SIZE 128
#define COOKIE_DOMAIN_SIZE 128
#define COOKIE_PORT_SIZE 128

/* One cookie of the session (512 bytes); an empty name marks a free entry. */
struct SessionCookie {
    char name[COOKIE_NAME_SIZE];
    char value[COOKIE_VALUE_SIZE];
    char path[COOKIE_PATH_SIZE];
    char domain[COOKIE_DOMAIN_SIZE];
    char port[COOKIE_PORT_SIZE];
};

/* Session state of the cookies: written by the response parser, read by the
 * request builder, cleared by the session handler at session start; all on
 * the session handler thread only. */
extern SessionCookie session_cookie_array[COOKIE_MAX_NUM];
extern int16_t have_cookie_flag;     /* 1 once the ACS set a cookie */
extern int16_t set_cookie;           /* 1 Set-Cookie, 0 Set-Cookie2 */
extern uint16_t cookie_version;      /* Version of the last Set-Cookie2 cookie */
extern int16_t cookie_discard_flag;  /* 1 once a cookie carried Discard */
/* 1 when a 200 said "Connection: close"; cleared by a 401 and by the
 * session handler. Session handler thread only. */
extern int disconnected_by_acs;

/* Classifies one response; text begins with the status line and is not
 * changed. Returns one of the results above. */
[[nodiscard]] int parse_http_header(const char *text);

/* Copies text up to its first CR, LF or NUL into out (at most size - 1
 * characters, NUL-terminated); returns the number of characters copied. */
size_t get_line(char *out, size_t size, const char *text);

/* Parses the value of a "Set-Cookie:" (kind 11) or "Set-Cookie2:" (kind
 * 12) header into session_cookie_array. COOKIE_OK or COOKIE_ERROR. */
[[nodiscard]] int parse_cookie(const char *value, int kind);

/* Whether a response says "Connection: close" (any case): the server
 * closes the connection after it. */
[[nodiscard]] bool response_closes_connection(const char *text);

/* Whether a response has not fully arrived: its header block has no end
 * yet, or its body is shorter than its Content-Length. */
[[nodiscard]] bool response_incomplete(const char *text);

/* Clears the cookie table and the cookie flags (session start). */
void clear_session_cookies(void);

#endif
