/* HTTP Basic and Digest authentication (RFC 2617) of the agent: towards the
 * ACS after a 401, towards file servers for Download and Upload. Holds the
 * Digest record, the header formats and the challenge reader.
 *
 * Passwords pass through these functions and the Digest record; they are
 * never logged, and no Authorization header is logged.
 */
#ifndef QUILLON_TRANSPORT_AUTH_H
#define QUILLON_TRANSPORT_AUTH_H

#include <stddef.h>
#include <stdint.h>

/* Field sizes of the Digest record, with the NUL. */
#define DIGEST_NONCE_SIZE 200
#define DIGEST_CNONCE_SIZE 200
#define DIGEST_USERNAME_SIZE 257
#define DIGEST_REALM_SIZE 257
#define DIGEST_PASSWORD_SIZE 257
#define DIGEST_ALGORITHM_SIZE 40
#define DIGEST_NC_SIZE 9
#define DIGEST_METHOD_SIZE 20
#define DIGEST_QOP_SIZE 12
#define DIGEST_URI_SIZE 200
#define DIGEST_OPAQUE_SIZE 100

/* Hex digits of a client nonce, without the NUL. */
#define DIGEST_CNONCE_DIGITS 32

/* Room for any Authorization header built here, with the NUL. */
#define AUTH_HEADER_SIZE 2048

/* One Digest exchange: the challenge and the client's values. */
struct DigestAuth {
    char nonce[DIGEST_NONCE_SIZE];
    char cnonce[DIGEST_CNONCE_SIZE];
    char username[DIGEST_USERNAME_SIZE];
    char realm[DIGEST_REALM_SIZE];
    char password[DIGEST_PASSWORD_SIZE];
    char algorithm[DIGEST_ALGORITHM_SIZE];
    char nc[DIGEST_NC_SIZE];
    char method[DIGEST_METHOD_SIZE];
    char qop[DIGEST_QOP_SIZE];
    char uri[DIGEST_URI_SIZE];
    char opaque[DIGEST_OPAQUE_SIZE];
};

/* Values of auth_status. */
#define AUTH_NONE 0
#define AUTH_BASIC 1
#define AUTH_DIGEST 2

/* The ACS's Digest challenge and the agent's answer values; written by the
 * response parser on a 401 and read by gen_auth_info, both on the session
 * handler thread only. */
extern DigestAuth digest_auth;
/* 0 none, 1 Basic, 2 Digest; set on a 401 from the ACS, never cleared.
 * Session handler thread only. */
extern int auth_status;
/* Digest answers to the ACS in this session; reset by the session handler
 * at session start. Session handler thread only. */
extern uint16_t nonce_count;

/* RFC 2617 H(A1) as 32 lowercase hex digits into ha1_hex (33 bytes); the
 * session variant for the algorithm "md5-sess". */
void DigestCalcHA1(const char *algorithm, const char *username, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, char *ha1_hex);

/* RFC 2617 request-digest as 32 lowercase hex digits into response_hex (33
 * bytes). With qop "auth-int", ":" and the 32 bytes at entity_hex enter
 * H(A2); with an empty qop the RFC 2069 form is used. */
void DigestCalcResponse(const char *ha1_hex, const char *nonce, const char *nc, const char *cnonce, const char *qop,
                        const char *method, const char *uri, const char *entity_hex, char *response_hex);

/* "Authorization: Basic " and the Base64 of "username:password" into out
 * (size bytes). 0, or -1 when it does not fit. */
[[nodiscard]] int get_basic_auth_info(char *out, size_t size, const char *username, const char *password);

/* The Digest Authorization header of record into out (size bytes). 0, or
 * -1 when it does not fit. */
[[nodiscard]] int get_digest_auth_info(const DigestAuth *record, char *out, size_t size);

/* Appends the Authorization header for the next message to the ACS to the
 * text in out (a buffer of size bytes), by auth_status; the ACS credentials
 * come from agent.conf. 0, or -1 when agent.conf cannot be read, nothing is
 * to be written, or the header does not fit. */
[[nodiscard]] int gen_auth_info(char *out, size_t size);

/* The Authorization header answering a file server's 401 for a GET of url.
 * Returns 0 (header in out, or out "" for a scheme other than Basic and
 * Digest), -2 when the server asks for Basic, -1 without
 * "WWW-Authenticate", on a bad challenge or when the header does not fit. */
[[nodiscard]] int get_auth_info(const char *response, char *out, size_t size, const char *url, const char *username,
                                const char *password);

/* Fills record for a file server GET of url from the Digest challenge (the
 * text after the scheme word, up to its line end). 0 or -1. */
[[nodiscard]] int get_digest_param_value(const char *challenge, DigestAuth *record, const char *url,
                                         const char *username, const char *password);

/* The path part of an http:// or https:// URL into out (size bytes): from
 * the first "/" after the host, or "/". 0, or -1 without a scheme or when
 * the path does not fit. */
[[nodiscard]] int get_file_ser_path(const char *url, char *out, size_t size);

/* One name=value pair of an authentication header, read from p up to end
 * (or a line end or NUL, whichever comes first). Blanks around names and
 * values are skipped; a value in double quotes ends at the next quote (and
 * may hold commas), an unquoted one at the next comma. name and value are
 * cut to their sizes. Returns where the next pair begins, or nullptr when
 * no pair is left. */
const char *next_auth_param(const char *p, const char *end, char *name, size_t name_size, char *value,
                            size_t value_size, bool *quoted);

/* A fresh client nonce: DIGEST_CNONCE_DIGITS lowercase hex digits from the
 * kernel's random source, so that an answer cannot be replayed against a
 * server nonce that repeats. 0, or -1 (out "") when there is no randomness
 * or size is too small. */
[[nodiscard]] int make_cnonce(char *out, size_t size);

/* Reduces a qop list offered by a server ("auth,auth-int") to the one
 * option the answer uses: "auth" when offered, else the first one. */
void choose_qop(char *qop, size_t size);

#endif
